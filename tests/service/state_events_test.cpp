// Which log lines reach the system's log, with which id and level: every
// state line of docs/operating.md, and none of the lines of a cycle.
#include "service/StateEvents.h"

#include <gtest/gtest.h>

namespace tarnwall {
namespace {

using platform::EventLevel;

TEST(StateEvents, StateLinesHaveTheirIds) {
  struct Case {
    const char* line;
    int id;  // 0: no event
    EventLevel level;
  };
  const Case cases[] = {
      {"Server unreachable: connect", 1001, EventLevel::Warning},
      {"Server unreachable: status 503", 1001, EventLevel::Warning},
      {"Server reachable again", 1002, EventLevel::Information},
      {"Filter session lost (0x80320002) with 4 addresses; new session, filters restored: 8 of 8", 1003,
       EventLevel::Error},
      {"Filters lost: 2, addresses: 1; restored: 2", 1004, EventLevel::Warning},
      {"Count check failed 3 cycles running: 9 held, 10 expected", 1005, EventLevel::Warning},
      {"Count check matches again", 1006, EventLevel::Information},
      {"Installer 2.1.15 refused: signature check", 1007, EventLevel::Warning},
      {"Installer 2.1.15 started", 1014, EventLevel::Information},
      {"Stored list applied: 1000 addresses", 1008, EventLevel::Information},
      {"Stored list damaged or unreadable; ignored", 1009, EventLevel::Warning},
      {"Service started after an unexpected end (2 in a row)", 1010, EventLevel::Warning},
      {"Server reply unusable: [json.exception.parse_error.101]", 1011, EventLevel::Warning},
      {"the list does not fit: 2000 of 3000000 held", 1012, EventLevel::Error},
      {"Filter table mended: 1 objects set right, foreign filters removed: 0", 1013, EventLevel::Warning},
      // A cycle's own lines stay in the service's log.
      {"Filters: 1000 - Total: 1000 - Usable: 1000", 0, EventLevel::Information},
      {"Sync error: transaction commit failed: 0x80320010 (3x)", 0, EventLevel::Information},
      {"Update err: invalid stoi argument", 0, EventLevel::Information},
      {"Installer 2.1.15", 0, EventLevel::Information},
      {"", 0, EventLevel::Information},
      // Only the start of a line counts.
      {"Sync error: Server unreachable: connect", 0, EventLevel::Information},
  };
  for (const Case& c : cases) {
    const auto event = StateEventOf(c.line);
    if (c.id == 0) {
      EXPECT_FALSE(event.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(event.has_value()) << c.line;
    EXPECT_EQ(event->id, c.id) << c.line;
    EXPECT_EQ(event->level, c.level) << c.line;
  }
}

}  // namespace
}  // namespace tarnwall
