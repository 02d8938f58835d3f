// The synchronisation policy: the decisions of one cycle (heal, update,
// sync, count check, cursor, state lines, stored list) as named steps over
// plain data. The worker performs the I/O and hands each step what it saw;
// the step updates the one SyncState and says what to do next and what to
// log. Nothing here reads a file, a socket or a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "policy/ServerTime.h"
#include "policy/Settings.h"

namespace tarnwall::policy {

// Log lines, in order, without the log writer's stamp.
using Lines = std::vector<std::string>;

// Cycles between two thorough checks of the filters against the system
// (a whole read of the system's state; the cheap check runs every cycle):
// with the shipped five-minute period, once an hour.
inline constexpr std::uint64_t kThoroughCheckCycles = 12;
// Mismatched count checks in a row before the log says so.
inline constexpr int kCountCheckAlarmCycles = 3;

// Everything the worker carries from one cycle to the next.
struct SyncState {
  explicit SyncState(std::int64_t releaseTime) : serverTime(releaseTime) {}

  // The time of the last applied list whose count check matched; 0: none,
  // and the next request asks for the whole list.
  std::int64_t lastSyncTime = 0;
  std::uint64_t cycles = 0;
  ServerTime serverTime;
  // The line that said why the server could not be used; empty while it
  // could.
  std::string serverLine;
  std::string refusedVersion;  // the last installer version refused
  int mismatchedCycles = 0;    // count checks in a row that failed
  bool sessionLost = false;    // the last heal found the session gone
  // A begin or commit failed since the last matched cycle: the table may
  // hold what the system does not, so a whole list starts from a new session.
  bool transactionsFailed = false;
  bool listDoesNotFit = false;  // said once, until a list fits again
  // The skipped settings entries last logged.
  std::vector<std::string> skippedEntries;
  // Why the settings file was last refused unread (a link, a FIFO, too
  // large: the reader's code); 0 while it is read.
  std::uint32_t settingsRefusal = 0;
  // The stored list: the engine generation it holds, whether the last write
  // failed (logged once), and a matched cycle waiting to store.
  bool stored = false;
  std::uint64_t storedGeneration = 0;
  bool storeFailed = false;
  bool storePending = false;
  // Whole-list applies in a row that never ended (the process was killed
  // while one ran: out of memory, as a rule), and the cycles the next whole
  // list still waits.
  std::uint32_t unexpectedEnds = 0;
  std::uint32_t deferredCycles = 0;
};

// ---- Cycle start and heal ----------------------------------------------------

// Counts the cycle; true when this cycle's heal is the thorough one.
bool BeginCycle(SyncState& state);

// What the filter engine's heal reported (the engine's HealReport).
struct HealSeen {
  bool sessionLost = false;
  std::uint32_t checkCode = 0;
  std::size_t lostAddresses = 0;
  std::size_t lostFilters = 0;
  std::size_t restoredFilters = 0;
  std::size_t missingFilters = 0;
  // The system's table was set right in place: objects (chains, rules,
  // sets, flags) put back, foreign filters removed, and, when the filters
  // had to be put back whole, the count of held addresses they came from
  // (0: not refilled).
  bool mended = false;
  std::size_t repairedObjects = 0;
  std::size_t foreignRemoved = 0;
  std::size_t refilledFrom = 0;
};
// A lost session is one line for the run of cycles that find it gone; lost
// filters, and a table mended in place, one line each time. A lost session
// asks for the whole list.
Lines OnHeal(SyncState& state, const HealSeen& seen);
// A session that was closed is open again, from the stored list: the whole
// list sets it right.
void OnSessionReopened(SyncState& state);
// The session could not be opened again (`message`): the whole list next.
Lines OnHealFailed(SyncState& state, const std::string& message);

// ---- Update --------------------------------------------------------------------

// One line per refused version, however many cycles offer it; `reason` is
// the update phase's own words for the check that refused it.
Lines OnUpdate(SyncState& state, const std::string& refusedVersion, const std::string& reason);
// An installer was started: one line naming its release, whatever the next
// cycles say of it.
Lines OnInstallerStarted(SyncState& state, const std::string& startedVersion);

// ---- Settings and exemptions ----------------------------------------------------

// How the settings file read: 0 read, or the reader's code for a file it
// refused without reading (no regular file, a link, too large; `what` says
// which in words). One line when that changes; the settings of the last
// file read stay in force meanwhile.
Lines OnSettingsFile(SyncState& state, std::uint32_t refusal, const std::string& what);
// One line when the skipped entries of the settings change (none when they
// are gone).
Lines OnSettings(SyncState& state, const Settings& settings);
// The exemptions of this cycle are in force. An exemption that ended and
// whose address the engine could not decide from what it holds (a text it
// only counted) asks for the whole list.
void OnExemptions(SyncState& state, bool endedUndecided);

// ---- The server --------------------------------------------------------------------

// What one request found: a usable reply, or why not.
enum class Contact {
  kReply,        // a reply the cycle could use
  kStatus,       // an HTTP status outside 200..399 (`status`)
  kConnect,      // no connection (name resolution included)
  kTls,          // handshake or certificate
  kDeadline,     // the request's deadline passed
  kBroken,       // over a limit, an encoding never asked for, a broken reply
  kDescriptors,  // the process ran out of file descriptors
  kUnusable,     // a reply that reads as nothing usable (`detail` says why)
};
struct ServerSeen {
  Contact contact = Contact::kReply;
  int status = 0;
  std::string detail;
};
// The whole line names the state: one line when the state changes, none
// for a cycle that finds what the last one found.
Lines OnServer(SyncState& state, const ServerSeen& seen);

// ---- Applying a list ----------------------------------------------------------------

enum class ListApply {
  kDelta,                // the changes since lastSyncTime
  kWholeAsDifference,    // the whole list, as the difference to what is held
  kWholeFromNewSession,  // the whole list on a new session
};
// The whole list on an engine that holds filters is applied as the
// difference, so a listed address is never unblocked on the way; an engine
// that is closed or holds nothing starts from a new session, and so does
// one whose transactions failed since the last match (its table may name
// filters the system does not hold).
ListApply PlanApply(const SyncState& state, bool engineOpen, std::int32_t held);

// What an apply left, read from the engine and the document.
struct AppliedSeen {
  std::int32_t held = 0;            // addresses with filters afterwards
  std::uint32_t rejected = 0;       // texts of the list that are no address
  std::int32_t total = 0;           // the document's total
  std::int32_t expected = 0;        // the document's expected count
  bool changesFailed = false;       // a begin, commit, add or delete failed
  bool transactionsFailed = false;  // of those, a begin or commit
  // A change the system refused for lack of memory: the list does not fit.
  bool memoryRefused = false;
  std::int64_t cursor = 0;  // what a match earns
};
// The summary line (when asked for), the count check and the cursor: a
// match without a failed change moves the cursor and stores the list; a
// match with one keeps the cursor (a count proves nothing about which
// addresses are held); a mismatch asks for the whole list. A list refused
// for lack of memory says so once, and keeps what is held: no new session
// for it (the refused batch was undone, the table is what the system holds).
Lines OnApplied(SyncState& state, const AppliedSeen& seen, bool summaryLogging);

// ---- The stored list ----------------------------------------------------------------------

// True when a matched cycle left a list to store that is not stored yet;
// the wish to store is taken either way.
bool TakeStoreDue(SyncState& state, std::uint64_t generation);
// The outcome of a write (`code` 0: written); a failure is logged once.
Lines OnStored(SyncState& state, std::uint64_t generation, std::uint32_t code);

// ---- An apply that never ended ------------------------------------------------

// Cycles the whole list waits after `ends` unexpected ends in a row: 2, 4,
// 8, then 12 (an hour at the shipped period).
std::uint32_t DeferredCycles(std::uint32_t ends);
// At start: the run before ended `endsBefore` times in a row during a
// whole-list apply (0: it did not). The same list would end the same way:
// it is not asked for again at once, and the stored list protects meanwhile.
Lines OnStart(SyncState& state, std::uint32_t endsBefore);
// Whether this cycle sends its block-list request; a deferred whole list
// counts its cycles down here.
bool ListRequestDue(SyncState& state);
// True when the apply is a whole list: the worker notes it (with
// state.unexpectedEnds) where the next start finds it if it never ends.
bool MarksApply(ListApply plan);
// The apply ended (well or not, but the process went on).
void OnApplyEnded(SyncState& state);

// The texts of the log lines the worker writes itself.
std::string SyncErrorLine(const std::string& message);
std::string UpdateErrorLine(const std::string& message);
// A code as the log shows it: 0x%08X.
std::string CodeText(std::uint32_t code);

}  // namespace tarnwall::policy
