// The descriptor check against a soft limit lowered for this process.
#include "platform/Descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarnwall::platform {
namespace {

// The limit comes back whatever the test's outcome.
class LimitGuard {
 public:
  LimitGuard() { getrlimit(RLIMIT_NOFILE, &saved); }
  ~LimitGuard() { setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

TEST(Descriptors, NearlyExhaustedOnlyWhenFewAreLeftUnderTheLimit) {
  LimitGuard guard;
  ASSERT_FALSE(DescriptorsNearlyExhausted()) << "the test runner's limit leaves room";
  // Dup'ed descriptors to know how many are open: the lowest number free.
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit low = guard.saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + kSpareDescriptors / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_TRUE(DescriptorsNearlyExhausted());
  low.rlim_cur = static_cast<rlim_t>(probe) + 4 * kSpareDescriptors;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_FALSE(DescriptorsNearlyExhausted());
}

}  // namespace
}  // namespace tarnwall::platform
