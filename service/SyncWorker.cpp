#include "service/SyncWorker.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BuildSettings.h"
#include "common/HostHelpers.h"
#include "common/Log.h"
#include "common/ProtectedLiteral.h"
#include "net/BlockListDocument.h"
#include "net/PayloadDecoding.h"
#include "net/WireNames.h"
#include "platform/Memory.h"
#include "platform/Resolve.h"
#include "platform/StoredFile.h"
#include "service/StoredList.h"

namespace tarnwall {

namespace {

std::string UpdateErrorPrefix() { return TW_LITERAL("Update err: ").Text(); }
std::string SyncErrorPrefix() { return TW_LITERAL("Sync error: ").Text(); }

std::int64_t UnixTimeNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The summary member: a boolean in an object; absent, an empty document or
// null mean off. Any other document is a type error, raised by the library.
bool SummaryLogging(const nlohmann::json& settings) {
  const std::string member = TW_LITERAL("stats").Text();
  if (settings.is_null()) return false;
  if ((settings.is_object() || settings.is_array()) && settings.empty()) return false;
  if (settings.is_object()) {
    auto it = settings.find(member);
    return it != settings.end() && it->get<bool>();
  }
  return settings.at(member).get<bool>();
}

// The administrator's allow list: addresses never to be blocked, an array of
// address texts in the settings object; absent (or a settings document that
// is no object) means none. A member of another type, or an entry that is no
// string, raises the library's type error; an entry that is no IP address
// raises too, so a typo never passes for a working exception.
std::vector<std::string> AllowList(const nlohmann::json& settings) {
  if (!settings.is_object()) return {};
  const auto it = settings.find(TW_LITERAL("neverBlock").Text());
  if (it == settings.end()) return {};
  auto list = it->get<std::vector<std::string>>();
  for (const std::string& text : list) {
    if (!FilterEngine::IsAddressText(text)) {
      throw std::runtime_error(TW_LITERAL("neverBlock entry is no IP address: ").Text() +
                               text.substr(0, std::min<std::size_t>(text.size(), 64)));
    }
  }
  return list;
}

// A text from outside made fit for one log line: bytes outside printable
// ASCII become '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return text;
}

// A list member, by reference: the lists run to megabytes. Absent reads empty;
// a document that is no object, or a member that is no string, raises the
// library's own type error, as value() does.
const std::string& ListMember(const nlohmann::json& doc, const char* name) {
  static const std::string empty;
  if (!doc.is_object()) (void)doc.value(name, std::string());
  auto it = doc.find(name);
  if (it == doc.end()) return empty;
  if (!it->is_string()) (void)it->get<std::string>();
  return it->get_ref<const std::string&>();
}

// A number member read as a signed 32-bit integer: an integer keeps its low
// 32 bits, a boolean reads 0 or 1, a floating-point number is truncated
// toward zero. A floating-point number outside the 32-bit range reads
// INT32_MIN, what the processor's own conversion gives, rather than the
// undefined result of a plain cast. Absent reads 0; any other type raises.
std::int32_t NumberMember(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return 0;
  if (it->is_number_float()) {
    const double value = it->get<double>();
    if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
  }
  return it->get<std::int32_t>();
}

// The block-list document with every member read and type-checked, so that
// a document that fails does so before any filter changes.
struct BlockList {
  const std::string& removeList;
  const std::string& addList;
  std::int32_t total;
  std::int32_t expected;
};

BlockList ReadBlockList(const nlohmann::json& doc) {
  BlockList list{ListMember(doc, wire::RemoveListMember()), ListMember(doc, wire::AddListMember()),
                 NumberMember(doc, wire::TotalMember()), NumberMember(doc, wire::ExpectedCountMember())};
  // An object without any of the four members is no block list (an error
  // page of a proxy, a reply of another version): applying it as an empty
  // full list would lift every block.
  const bool anyMember = doc.contains(wire::RemoveListMember()) || doc.contains(wire::AddListMember()) ||
                         doc.contains(wire::TotalMember()) || doc.contains(wire::ExpectedCountMember());
  if (!anyMember) throw std::runtime_error(TW_LITERAL("Block list without members").Text());
  return list;
}

const char* OperationName(FilterOperation operation) {
  switch (operation) {
    case FilterOperation::kAddProvider: return TW_LITERAL("provider add").Text();
    case FilterOperation::kAddSublayer: return TW_LITERAL("sublayer add").Text();
    case FilterOperation::kBegin: return TW_LITERAL("transaction begin").Text();
    case FilterOperation::kCommit: return TW_LITERAL("transaction commit").Text();
    case FilterOperation::kAddFilter: return TW_LITERAL("filter add").Text();
    case FilterOperation::kDeleteFilter: return TW_LITERAL("filter delete").Text();
  }
  return "";
}

// The payload-key reply as JSON. The library's parse error quotes the text it
// read last, which in this reply can be the key itself, and the message goes
// to a log that other users may read: it keeps everything but that quote.
nlohmann::json ParseKeyReply(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    std::string message = e.what();
    if (const auto quote = message.find("; last read: "); quote != std::string::npos) message.resize(quote);
    throw std::runtime_error(message);
  }
}

}  // namespace

std::string SyncWorker::OwnVersion() { return TW_LITERAL(TARNWALL_VERSION).Text(); }

WorkerEnvironment SystemWorkerEnvironment() {
  WorkerEnvironment env;
  env.programDirectory = std::filesystem::path(ExecutablePath()).parent_path();
  env.serverAddress = wire::ServerAddress();
  env.period = std::chrono::seconds(TARNWALL_CYCLE_SECONDS);
  env.packetFilter = platform::MakeSystemPacketFilter();
  env.update = SystemUpdateSystem();
  return env;
}

SyncWorker::SyncWorker(WorkerEnvironment environment)
    : settingsFilePath(environment.programDirectory / TW_LITERAL("tw_sync.json").Text()),
      logFilePath(environment.programDirectory / TW_LITERAL("tarnwall.log").Text()),
      downloadFilePath(environment.programDirectory / TW_LITERAL("TarnwallUpdate.tmp").Text()),
      installerFilePath(environment.programDirectory / TW_LITERAL("TarnwallUpdate.exe").Text()),
      storedList(environment.programDirectory / TW_LITERAL("tw_list.dat").Text()),
      settingsDocument(nullptr),
      engine(std::move(environment.packetFilter)),
      ownVersion(OwnVersion()),
      client(environment.serverAddress, ownVersion, HostQuerySuffix(ownVersion)),
      update(std::move(environment.update)),
      period(environment.period),
      clock(environment.clock ? std::move(environment.clock) : std::function<std::int64_t()>(UnixTimeNow)),
      resolve(environment.resolve
                  ? std::move(environment.resolve)
                  : std::function<std::vector<std::string>(const std::string&)>(platform::ResolveHostAddresses)) {
  // What an earlier run's interrupted write left goes before anything is
  // read or written.
  storedList.RemoveLeftovers();
  try {
    engine.Open();
    // Protection from the last good list at once; the first cycle still asks
    // for the whole list and applies it as the difference.
    RestoreStoredList();
  } catch (const std::exception& e) {
    // Not fatal: the next cycle opens the engine again.
    Log(SyncErrorPrefix() + e.what());
  }
  LogFilterFaults();
}

void SyncWorker::RestoreStoredList() {
  const StoredList::Restored restored = storedList.Restore(engine);
  if (restored == StoredList::Restored::kNone) return;
  if (restored == StoredList::Restored::kDamaged) {
    Log(TW_LITERAL("Stored list damaged or unreadable; ignored").Text());
    return;
  }
  Log(TW_LITERAL("Stored list applied: ").Text() + std::to_string(engine.ActiveFilterCount()) +
      TW_LITERAL(" addresses").Text());
}

void SyncWorker::StoreList() {
  if (stored && engine.Generation() == storedGeneration) return;
  const platform::Result written = storedList.Store(engine);
  if (written == platform::kSuccess) {
    stored = true;
    storedGeneration = engine.Generation();
    storeFailed = false;
    return;
  }
  if (!storeFailed) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(written));
    Log(SyncErrorPrefix() + TW_LITERAL("stored list not written: ").Text() + code);
  }
  storeFailed = true;
}

void SyncWorker::LogFilterFaults() noexcept {
  // One line per operation and code, however often it failed in the cycle.
  // Runs outside the error scopes: a line that cannot be made is lost, as
  // the log writer loses one it cannot write.
  try {
    for (const FilterFault& fault : engine.TakeFaults()) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(fault.code));
      std::string line = SyncErrorPrefix() + OperationName(fault.operation) + TW_LITERAL(" failed: ").Text() + code;
      if (fault.times > 1) line += " (" + std::to_string(fault.times) + "x)";
      Log(line);
    }
  } catch (const std::exception&) {
  }
}

void SyncWorker::Log(const std::string& line) const { WriteLogLine(logFilePath, line); }

void SyncWorker::Run(const std::atomic<bool>& running) {
  while (running.load()) {
    RunCycle();
    // A stop request does not cut the wait short: the service reports itself
    // stopped at once and the process ends with the worker still waiting.
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
  }
}

void SyncWorker::RunCycle() {
  try {
    HealPhase();
  } catch (const std::exception& e) {
    // Only a session that could not be opened again raises here: the engine
    // is closed, and the next cycle asks for the whole list.
    lastSyncTime = 0;
    Log(SyncErrorPrefix() + e.what());
  }
  try {
    UpdatePhase();
  } catch (const std::exception& e) {
    Log(UpdateErrorPrefix() + e.what());
  }
  try {
    SyncPhase();
  } catch (const std::exception& e) {
    Log(SyncErrorPrefix() + e.what());
  }
  if (storePending) {
    storePending = false;
    try {
      StoreList();
    } catch (const std::exception& e) {
      Log(SyncErrorPrefix() + e.what());
    }
  }
  LogFilterFaults();
  // The buffers of a large list are gone by now; their pages need not stay
  // with the process until the next one.
  if (largeReply) platform::ReleaseFreeMemory();
  largeReply = false;
}

void SyncWorker::HealPhase() {
  ++cycles;
  if (!engine.IsOpen()) {
    // The session could not be opened before: with the server away, the
    // stored list is the only protection there is. An open that fails again
    // is reported by the sync phase's reset.
    try {
      engine.Open();
    } catch (const std::exception&) {
      return;
    }
    lastSyncTime = 0;
    RestoreStoredList();
    return;
  }
  const bool sessionLostBefore = sessionLost;
  const HealReport report = engine.Heal(cycles % kThoroughCheckCycles == 0);
  sessionLost = report.sessionLost;
  if (report.sessionLost) {
    // The table was refilled from itself and matches the new session; the
    // whole list sets it right.
    lastSyncTime = 0;
    transactionsFailed = false;
    // One line for a run of cycles that each find the session gone (a
    // session the system refuses to keep is not news every cycle).
    if (!sessionLostBefore) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(report.checkCode));
      Log(std::string(TW_LITERAL("Filter session lost (").Text()) + code + TW_LITERAL(") with ").Text() +
          std::to_string(report.lostAddresses) + TW_LITERAL(" addresses; new session, filters restored: ").Text() +
          std::to_string(report.restoredFilters) + TW_LITERAL(" of ").Text() + std::to_string(report.lostFilters));
    }
  } else if (report.lostFilters != 0) {
    std::string line = TW_LITERAL("Filters lost: ").Text() + std::to_string(report.lostFilters) +
                       TW_LITERAL(", addresses: ").Text() + std::to_string(report.lostAddresses) +
                       TW_LITERAL("; restored: ").Text() + std::to_string(report.restoredFilters);
    if (report.missingFilters != 0)
      line += TW_LITERAL(", still missing: ").Text() + std::to_string(report.missingFilters);
    Log(line);
  }
}

void SyncWorker::UpdatePhase() {
  UpdateSources sources{[this]() -> std::optional<std::string> {
                          auto r = client.VersionRequest();
                          if (!IsReply(r)) return std::nullopt;
                          return std::move(r->body);
                        },
                        [this](const std::string& version) -> std::optional<std::string> {
                          auto r = client.InstallerRequest(version);
                          if (!IsReply(r)) return std::nullopt;
                          return std::move(r->body);
                        }};
  const UpdateOutcome outcome = RunUpdatePhase(sources, ownVersion, downloadFilePath, installerFilePath, update);
  // One line per refused version, however many cycles offer it.
  if (!outcome.refusedVersion.empty() && outcome.refusedVersion != refusedVersion) {
    const char* check = outcome.refusedBy == UpdateOutcome::Check::kHold ? TW_LITERAL("file not held").Text()
                                                                         : TW_LITERAL("signature check").Text();
    Log(TW_LITERAL("Installer ").Text() + Printable(outcome.refusedVersion) + TW_LITERAL(" refused: ").Text() + check);
    refusedVersion = outcome.refusedVersion;
  }
}

void SyncWorker::NoteServer(const std::optional<Response>& reply) {
  // The whole line names the state: one line when it changes.
  std::string state;
  if (reply && !IsReply(reply)) {
    state = TW_LITERAL("Server unreachable: status ").Text() + std::to_string(reply->status);
  } else if (!reply) {
    switch (client.LastFailure()) {
      case RequestFailure::kConnect: state = TW_LITERAL("Server unreachable: connect").Text(); break;
      case RequestFailure::kTls: state = TW_LITERAL("Server unreachable: TLS").Text(); break;
      case RequestFailure::kDeadline: state = TW_LITERAL("Server unreachable: deadline").Text(); break;
      default: state = TW_LITERAL("Server unreachable: reply").Text(); break;
    }
  }
  if (state == unreachable) return;
  Log(state.empty() ? std::string(TW_LITERAL("Server reachable again").Text()) : state);
  unreachable = std::move(state);
}

void SyncWorker::NoteCountCheck(bool matched, std::int32_t expected) {
  if (matched) {
    if (mismatchedCycles >= kCountCheckAlarmCycles) Log(TW_LITERAL("Count check matches again").Text());
    mismatchedCycles = 0;
    return;
  }
  if (++mismatchedCycles == kCountCheckAlarmCycles) {
    Log(TW_LITERAL("Count check failed ").Text() + std::to_string(kCountCheckAlarmCycles) +
        TW_LITERAL(" cycles running: ").Text() + std::to_string(engine.ActiveFilterCount()) +
        TW_LITERAL(" held, ").Text() + std::to_string(expected) + TW_LITERAL(" expected").Text());
  }
}

void SyncWorker::SyncPhase() {
  // The settings file, read every cycle; a file that cannot be opened leaves
  // the document of the last good read in force.
  if (std::ifstream in(settingsFilePath, std::ios::binary); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    settingsDocument = nlohmann::json::parse(text);
  }
  // What the settings ask for: the summary line, the addresses never blocked.
  const bool summaryLogging = SummaryLogging(settingsDocument);
  std::vector<std::string> neverBlocked = AllowList(settingsDocument);

  // The way home stays open: the server's own addresses, as the client
  // resolves them this cycle (the last answer while the name does not
  // resolve), and the allow list are never blocked.
  if (std::vector<std::string> found = resolve(client.ServerHost()); !found.empty()) {
    serverAddresses = std::move(found);
  }
  neverBlocked.insert(neverBlocked.end(), serverAddresses.begin(), serverAddresses.end());
  engine.SetNeverBlocked(neverBlocked);

  // The key of this cycle's payload.
  auto keyReply = client.PayloadKeyRequest();
  if (!IsReply(keyReply)) {
    NoteServer(keyReply);
    return;
  }
  const auto keyDocument = ParseKeyReply(keyReply->body);
  const std::string payloadKey = keyDocument.value(wire::PayloadKeyMember(), std::string());

  // The changes since the last good synchronisation. The cursor of a
  // match is the time before the request goes out: a change the server makes
  // while this cycle runs is sent again next time (a re-sent change is
  // harmless), never lost between the server's reply and the end of the apply.
  // The local clock alone does not decide it: one running ahead would skip
  // the server's changes in between, so the server's Date less a second
  // caps it.
  std::int64_t cursor = clock();
  auto listReply = client.BlockListRequest(lastSyncTime);
  NoteServer(listReply);
  if (!IsReply(listReply) || listReply->body.empty()) return;
  if (listReply->date) cursor = std::min(cursor, *listReply->date - 1);
  // A clock (or a Date) before 1970 gives no cursor: the next cycle asks for
  // the whole list, which a negative time would ask for too, unannounced.
  cursor = std::max<std::int64_t>(cursor, 0);
  largeReply = listReply->body.size() >= kLargeReplyBytes;

  // The body decoded and decrypted where it lies: a large list has one
  // buffer of its size at a time, not three.
  std::string plain = std::move(listReply->body);
  listReply.reset();
  if (!DecryptPayloadInPlace(plain, payloadKey) || plain.empty()) return;

  // Parsed, then applied: the document copies the list members out of the
  // text, whose buffer (the size of the whole body) goes before the lists are
  // split and the tables grow.
  const nlohmann::json document = ParseBlockListDocument(plain);
  std::string().swap(plain);
  Apply(document, summaryLogging, cursor);
}

void SyncWorker::Apply(const nlohmann::json& document, bool summaryLogging, std::int64_t cursor) {
  // Every member is read and checked first: a document that fails changes
  // nothing.
  const BlockList blockList = ReadBlockList(document);
  const ByteTexts removeList = SplitAddressList(std::string_view(blockList.removeList));
  const ByteTexts addList = SplitAddressList(std::string_view(blockList.addList));

  const std::uint64_t failedChanges = engine.FailedChanges();
  const std::uint64_t failedTransactionsBefore = engine.FailedTransactions();
  if (lastSyncTime == 0) {
    // The whole list. On an engine that holds filters it is applied as the
    // difference, so a listed address is never unblocked on the way; an
    // engine that is closed or holds nothing starts from a fresh session, and
    // so does one whose transactions failed since the last match (its table
    // may name filters the system does not hold).
    if (!engine.IsOpen() || engine.ActiveFilterCount() == 0 || transactionsFailed) engine.Reset();
    engine.ReplaceBlockFilters(addList);
  } else {
    engine.Open();
    // Removals first: an address removed and added again in one delta ends
    // blocked.
    engine.RemoveBlockFilters(removeList);
    engine.AddBlockFilters(addList);
  }

  // Texts the engine holds as rejected (no IP address) are part of the
  // server's counts: every such text of the list, not only this reply's.
  const auto rejectedCount = static_cast<std::uint32_t>(engine.RejectedTextCount());
  if (summaryLogging) {
    std::ostringstream line;
    line << TW_LITERAL("Filters: ").Text() << engine.ActiveFilterCount() << " - Total: " << blockList.total
         << TW_LITERAL(" - Usable: ").Text() << (static_cast<std::uint32_t>(blockList.total) - rejectedCount);
    Log(line.str());
  }

  // The count check in 32-bit arithmetic, as the server counts.
  const auto expected = static_cast<std::int32_t>(static_cast<std::uint32_t>(blockList.expected) - rejectedCount);
  const bool matched = engine.ActiveFilterCount() == expected;
  if (engine.FailedTransactions() != failedTransactionsBefore) transactionsFailed = true;
  if (!matched) {
    lastSyncTime = 0;
  } else if (engine.FailedChanges() == failedChanges) {
    lastSyncTime = cursor;
    transactionsFailed = false;
    storePending = true;  // once the cycle's buffers are gone
  }
  // Matched, but a begin, commit or add failed: a count that matches proves
  // nothing about which addresses are held (a delta that swaps one address
  // for another, unapplied, still matches). The cursor stays where it was,
  // so the same changes are asked for again (a whole list keeps 0).
  NoteCountCheck(matched, expected);
}

}  // namespace tarnwall
