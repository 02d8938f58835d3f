// Name resolution of the server's host, as the client's connect resolves it.
#include "platform/Resolve.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwall::platform {
namespace {

bool Holds(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

TEST(ResolveHostAddresses, LiteralsGiveThemselvesAndLocalhostIsLoopback) {
  EXPECT_EQ(ResolveHostAddresses("192.0.2.5"), std::vector<std::string>{"192.0.2.5"});
  EXPECT_EQ(ResolveHostAddresses("2001:db8::5"), std::vector<std::string>{"2001:db8::5"});
  // Which loopback families the name has depends on the machine's host table, so either address is
  // enough.
  const auto local = ResolveHostAddresses("localhost");
  ASSERT_FALSE(local.empty());
  EXPECT_TRUE(Holds(local, "127.0.0.1") || Holds(local, "::1"));
  // Each entry is counted within its own list, so an address given twice counts 2 and fails at
  // both places.
  for (const auto& text : local) EXPECT_EQ(std::count(local.begin(), local.end(), text), 1) << "each once";
  // An empty host gives an empty list, not a loopback or wildcard address.
  EXPECT_TRUE(ResolveHostAddresses("").empty());
}

}  // namespace
}  // namespace tarnwall::platform
