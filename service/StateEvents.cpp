#include "service/StateEvents.h"

#include "common/ProtectedLiteral.h"

namespace tarnwall {

namespace {

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

}  // namespace

std::optional<StateEvent> StateEventOf(std::string_view message) {
  using platform::EventLevel;
  struct Row {
    const char* start;
    StateEvent event;
  };
  const Row rows[] = {
      {TW_LITERAL("Server unreachable: ").Text(), {1001, EventLevel::Warning}},
      {TW_LITERAL("Server reachable again").Text(), {1002, EventLevel::Information}},
      {TW_LITERAL("Filter session lost ").Text(), {1003, EventLevel::Error}},
      {TW_LITERAL("Filters lost: ").Text(), {1004, EventLevel::Warning}},
      {TW_LITERAL("Count check failed ").Text(), {1005, EventLevel::Warning}},
      {TW_LITERAL("Count check matches again").Text(), {1006, EventLevel::Information}},
      {TW_LITERAL("Stored list applied: ").Text(), {1008, EventLevel::Information}},
      {TW_LITERAL("Stored list damaged or unreadable").Text(), {1009, EventLevel::Warning}},
      {TW_LITERAL("Service started after an unexpected end").Text(), {1010, EventLevel::Warning}},
      {TW_LITERAL("Server reply unusable: ").Text(), {1011, EventLevel::Warning}},
      {TW_LITERAL("the list does not fit: ").Text(), {1012, EventLevel::Error}},
      {TW_LITERAL("Filter table mended: ").Text(), {1013, EventLevel::Warning}},
  };
  for (const Row& row : rows) {
    if (StartsWith(message, row.start)) return row.event;
  }
  // "Installer <version> started"
  if (StartsWith(message, TW_LITERAL("Installer ").Text()) && message.size() >= 8 &&
      message.substr(message.size() - 8) == TW_LITERAL(" started").Text()) {
    return StateEvent{1014, EventLevel::Information};
  }
  // "Installer <version> refused: <why>"
  if (StartsWith(message, TW_LITERAL("Installer ").Text()) &&
      message.find(TW_LITERAL(" refused: ").Text()) != std::string_view::npos) {
    return StateEvent{1007, EventLevel::Warning};
  }
  return std::nullopt;
}

void PassStateLineToSystemLog(const std::string& message) noexcept {
  if (const auto event = StateEventOf(message)) platform::WriteSystemEvent(event->id, event->level, message);
}

}  // namespace tarnwall
