// The cursor's bound over the local clock and the server's Date.
#include "policy/ServerTime.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarnwall::policy {
namespace {

constexpr std::int64_t kRelease = 1796083200;  // 2026-12-01
constexpr std::int64_t kNow = kRelease + 40 * 86400;

struct Date {
  std::optional<std::int64_t> value;
  std::int64_t atMs;
};

struct CursorCase {
  const char* name;
  std::vector<Date> dates;  // replies seen, in order
  ClockReading sent;        // the request the cursor is for
  std::int64_t cursor;
};

class CursorTest : public ::testing::TestWithParam<CursorCase> {};

TEST_P(CursorTest, NeverPassesTheServerTimeCarriedForward) {
  ServerTime time(kRelease);
  for (const Date& date : GetParam().dates) time.Saw(date.value, date.atMs);
  EXPECT_EQ(time.Cursor(GetParam().sent), GetParam().cursor);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, CursorTest,
    ::testing::Values(
        CursorCase{"no_date_ever_takes_the_local_clock", {}, {kNow + 7200, 0}, kNow + 7200},
        CursorCase{"absent_date_takes_the_local_clock", {{std::nullopt, 0}}, {kNow, 0}, kNow},
        CursorCase{"clock_ahead_is_capped_by_the_reply_date", {{kNow, 5000}}, {kNow + 86400, 5000}, kNow - 1},
        CursorCase{"clock_behind_keeps_the_local_clock", {{kNow, 0}}, {kNow - 600, 0}, kNow - 600},
        // The Date of an earlier cycle, carried forward on the monotonic
        // clock: ten minutes later the bound is ten minutes later.
        CursorCase{"clock_ahead_and_date_missing_now",
                   {{kNow, 0}, {std::nullopt, 600000}},
                   {kNow + 86400, 600000},
                   kNow + 600 - 1},
        // The reply came 2.5 s after the request was sent: the bound is the
        // server's time when it was sent, rounded to the past.
        CursorCase{"reply_date_after_the_request", {{kNow, 12500}}, {kNow + 3600, 10000}, kNow - 3 - 1},
        CursorCase{"date_before_the_release_is_ignored", {{kRelease - 1, 0}}, {kNow, 0}, kNow},
        CursorCase{"date_of_1970_is_ignored", {{0, 0}}, {kNow, 0}, kNow},
        CursorCase{"ignored_date_keeps_the_last_good_one", {{kNow, 0}, {86400, 1000}}, {kNow + 7200, 1000}, kNow},
        CursorCase{"release_day_itself_is_usable", {{kRelease, 0}}, {kNow, 0}, kRelease - 1},
        CursorCase{"clock_before_1970_gives_0", {}, {-5, 0}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwall::policy
