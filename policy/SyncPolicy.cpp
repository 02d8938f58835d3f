#include "policy/SyncPolicy.h"

#include <sstream>

#include "common/ProtectedLiteral.h"

namespace tarnwall::policy {

namespace {

// A text from outside made fit for one log line: bytes outside printable
// ASCII become '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return text;
}

std::string ServerLine(const ServerSeen& seen) {
  switch (seen.contact) {
    case Contact::kReply: return {};
    case Contact::kStatus: return TW_LITERAL("Server unreachable: status ").Text() + std::to_string(seen.status);
    case Contact::kConnect: return TW_LITERAL("Server unreachable: connect").Text();
    case Contact::kTls: return TW_LITERAL("Server unreachable: TLS").Text();
    case Contact::kDeadline: return TW_LITERAL("Server unreachable: deadline").Text();
    case Contact::kBroken: return TW_LITERAL("Server unreachable: reply").Text();
    case Contact::kDescriptors: return TW_LITERAL("Server unreachable: out of file descriptors").Text();
    case Contact::kUnusable: return TW_LITERAL("Server reply unusable: ").Text() + Printable(seen.detail);
  }
  return {};
}

}  // namespace

std::string CodeText(std::uint32_t code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x00000000";
  for (std::size_t i = 9; code != 0; --i, code >>= 4) text[i] = kDigits[code & 0xF];
  return text;
}

std::string SyncErrorLine(const std::string& message) { return TW_LITERAL("Sync error: ").Text() + message; }
std::string UpdateErrorLine(const std::string& message) { return TW_LITERAL("Update err: ").Text() + message; }

bool BeginCycle(SyncState& state) { return ++state.cycles % kThoroughCheckCycles == 0; }

Lines OnHeal(SyncState& state, const HealSeen& seen) {
  Lines lines;
  const bool lostBefore = state.sessionLost;
  state.sessionLost = seen.sessionLost;
  if (seen.sessionLost) {
    // The table was refilled from itself and matches the new session; the
    // whole list sets it right.
    state.lastSyncTime = 0;
    state.transactionsFailed = false;
    // A session the system refuses to keep is not news every cycle.
    if (!lostBefore) {
      lines.push_back(
          TW_LITERAL("Filter session lost (").Text() + CodeText(seen.checkCode) + TW_LITERAL(") with ").Text() +
          std::to_string(seen.lostAddresses) + TW_LITERAL(" addresses; new session, filters restored: ").Text() +
          std::to_string(seen.restoredFilters) + TW_LITERAL(" of ").Text() + std::to_string(seen.lostFilters));
    }
  } else if (seen.lostFilters != 0) {
    std::string line = TW_LITERAL("Filters lost: ").Text() + std::to_string(seen.lostFilters) +
                       TW_LITERAL(", addresses: ").Text() + std::to_string(seen.lostAddresses) +
                       TW_LITERAL("; restored: ").Text() + std::to_string(seen.restoredFilters);
    if (seen.missingFilters != 0) line += TW_LITERAL(", still missing: ").Text() + std::to_string(seen.missingFilters);
    lines.push_back(std::move(line));
  }
  if (!seen.sessionLost && seen.mended) {
    std::string line = TW_LITERAL("Filter table mended: ").Text() + std::to_string(seen.repairedObjects) +
                       TW_LITERAL(" objects set right, foreign filters removed: ").Text() +
                       std::to_string(seen.foreignRemoved);
    if (seen.refilledFrom != 0) {
      line += TW_LITERAL("; every filter put back from the ").Text() + std::to_string(seen.refilledFrom) +
              TW_LITERAL(" held addresses").Text();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void OnSessionReopened(SyncState& state) { state.lastSyncTime = 0; }

Lines OnHealFailed(SyncState& state, const std::string& message) {
  state.lastSyncTime = 0;
  return {SyncErrorLine(message)};
}

Lines OnUpdate(SyncState& state, const std::string& refusedVersion, const std::string& reason) {
  if (refusedVersion.empty() || refusedVersion == state.refusedVersion) return {};
  state.refusedVersion = refusedVersion;
  return {TW_LITERAL("Installer ").Text() + Printable(refusedVersion) + TW_LITERAL(" refused: ").Text() + reason};
}

Lines OnInstallerStarted(SyncState& state, const std::string& startedVersion) {
  if (startedVersion.empty()) return {};
  // What the next cycles refuse of this release is news again.
  state.refusedVersion.clear();
  return {TW_LITERAL("Installer ").Text() + Printable(startedVersion) + TW_LITERAL(" started").Text()};
}

Lines OnSettingsFile(SyncState& state, std::uint32_t refusal, const std::string& what) {
  if (refusal == state.settingsRefusal) return {};
  state.settingsRefusal = refusal;
  if (refusal == 0) return {};
  return {TW_LITERAL("Settings file not read: ").Text() + what};
}

Lines OnSettings(SyncState& state, const Settings& settings) {
  if (settings.skippedEntries == state.skippedEntries) return {};
  state.skippedEntries = settings.skippedEntries;
  if (settings.skippedEntries.empty()) return {};
  std::string line = TW_LITERAL("neverBlock entries skipped (no IP address): ").Text();
  for (std::size_t i = 0; i < settings.skippedEntries.size(); ++i) {
    if (i != 0) line += ", ";
    line += settings.skippedEntries[i];
  }
  return {line};
}

void OnExemptions(SyncState& state, bool endedUndecided) {
  if (endedUndecided) state.lastSyncTime = 0;
}

Lines OnServer(SyncState& state, const ServerSeen& seen) {
  std::string line = ServerLine(seen);
  if (line == state.serverLine) return {};
  state.serverLine = line;
  if (line.empty()) return {TW_LITERAL("Server reachable again").Text()};
  return {std::move(line)};
}

ListApply PlanApply(const SyncState& state, bool engineOpen, std::int32_t held) {
  if (state.lastSyncTime != 0) return ListApply::kDelta;
  if (!engineOpen || held == 0 || state.transactionsFailed) return ListApply::kWholeFromNewSession;
  return ListApply::kWholeAsDifference;
}

Lines OnApplied(SyncState& state, const AppliedSeen& seen, bool summaryLogging) {
  Lines lines;
  if (summaryLogging) {
    std::ostringstream line;
    line << TW_LITERAL("Filters: ").Text() << seen.held << " - Total: " << seen.total
         << TW_LITERAL(" - Usable: ").Text() << (static_cast<std::uint32_t>(seen.total) - seen.rejected);
    lines.push_back(line.str());
  }
  // The count check in 32-bit arithmetic, as the server counts.
  const auto expected = static_cast<std::int32_t>(static_cast<std::uint32_t>(seen.expected) - seen.rejected);
  const bool matched = seen.held == expected;
  // A refused batch for lack of memory was undone: the table is what the
  // system holds, and a new session would only give up what it holds.
  if (seen.transactionsFailed && !seen.memoryRefused) state.transactionsFailed = true;
  if (seen.memoryRefused) {
    if (!state.listDoesNotFit) {
      lines.push_back(TW_LITERAL("the list does not fit: ").Text() + std::to_string(seen.held) +
                      TW_LITERAL(" of ").Text() + std::to_string(expected) + TW_LITERAL(" held").Text());
    }
    state.listDoesNotFit = true;
  }
  if (!matched) {
    state.lastSyncTime = 0;
  } else if (!seen.changesFailed) {
    state.lastSyncTime = seen.cursor;
    state.transactionsFailed = false;
    state.listDoesNotFit = false;
    state.storePending = true;  // at the end of the cycle, once its buffers are gone
  }
  // Matched, but a change failed: the cursor stays where it was, so the same
  // changes are asked for again (a whole list keeps 0).
  if (matched) {
    if (state.mismatchedCycles >= kCountCheckAlarmCycles)
      lines.push_back(TW_LITERAL("Count check matches again").Text());
    state.mismatchedCycles = 0;
  } else if (++state.mismatchedCycles == kCountCheckAlarmCycles) {
    lines.push_back(TW_LITERAL("Count check failed ").Text() + std::to_string(kCountCheckAlarmCycles) +
                    TW_LITERAL(" cycles running: ").Text() + std::to_string(seen.held) + TW_LITERAL(" held, ").Text() +
                    std::to_string(expected) + TW_LITERAL(" expected").Text());
  }
  return lines;
}

bool TakeStoreDue(SyncState& state, std::uint64_t generation) {
  const bool pending = state.storePending;
  state.storePending = false;
  return pending && !(state.stored && state.storedGeneration == generation);
}

Lines OnStored(SyncState& state, std::uint64_t generation, std::uint32_t code) {
  if (code == 0) {
    state.stored = true;
    state.storedGeneration = generation;
    state.storeFailed = false;
    return {};
  }
  const bool first = !state.storeFailed;
  state.storeFailed = true;
  if (!first) return {};
  return {SyncErrorLine(TW_LITERAL("stored list not written: ").Text() + CodeText(code))};
}

std::uint32_t DeferredCycles(std::uint32_t ends) {
  constexpr std::uint32_t kMaxDeferredCycles = 12;
  if (ends == 0) return 0;
  if (ends >= 4) return kMaxDeferredCycles;
  return std::uint32_t{1} << ends;
}

Lines OnStart(SyncState& state, std::uint32_t endsBefore) {
  state.unexpectedEnds = endsBefore;
  state.deferredCycles = DeferredCycles(endsBefore);
  if (endsBefore == 0) return {};
  return {TW_LITERAL("Whole list deferred ").Text() + std::to_string(state.deferredCycles) +
          TW_LITERAL(" cycles: its apply ended unexpectedly (").Text() + std::to_string(endsBefore) +
          TW_LITERAL(" in a row)").Text()};
}

bool ListRequestDue(SyncState& state) {
  if (state.deferredCycles == 0 || state.lastSyncTime != 0) return true;
  --state.deferredCycles;
  return false;
}

bool MarksApply(ListApply plan) { return plan != ListApply::kDelta; }

void OnApplyEnded(SyncState& state) { state.unexpectedEnds = 0; }

}  // namespace tarnwall::policy
