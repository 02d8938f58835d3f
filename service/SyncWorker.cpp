#include "service/SyncWorker.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/HostHelpers.h"
#include "common/Log.h"
#include "common/ProtectedLiteral.h"
#include "net/BlockListDocument.h"
#include "net/PayloadDecoding.h"
#include "net/WireNames.h"
#include "platform/Descriptors.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "platform/ScopeGuard.h"
#include "platform/StoredFile.h"
#include "service/StoredList.h"

namespace tarnwall {

namespace {

// The settings are a few members and an address list a person keeps.
constexpr std::uint64_t kMaxSettingsBytes = 1024 * 1024;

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

namespace {

std::int64_t UnixTimeNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SteadyMsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

template <typename T>
std::function<T> OrElse(std::function<T> given, std::function<T> fallback) {
  return given ? std::move(given) : std::move(fallback);
}

}  // namespace

SyncWorker::SyncWorker(WorkerEnvironment environment)
    : settingsFilePath(environment.programDirectory / TW_LITERAL("tw_sync.json").Text()),
      logFilePath(LogFileIn(environment.programDirectory)),
      downloadFilePath(environment.programDirectory / TW_LITERAL("TarnwallUpdate.tmp").Text()),
      installerFilePath(environment.programDirectory / TW_LITERAL("TarnwallUpdate.exe").Text()),
      applyMarkPath(environment.programDirectory / TW_LITERAL("tw_apply.mark").Text()),
      storedList(environment.programDirectory / TW_LITERAL("tw_list.dat").Text()),
      settingsDocument(nullptr),
      engine(std::move(environment.packetFilter)),
      ownVersion(OwnVersion()),
      client(environment.serverAddress, ownVersion, HostQuerySuffix(ownVersion), environment.timeouts),
      update(std::move(environment.update)),
      period(environment.period),
      clock(OrElse<std::int64_t()>(std::move(environment.clock), UnixTimeNow)),
      monotonic(OrElse<std::int64_t()>(std::move(environment.monotonic), SteadyMsNow)),
      hostNetwork(OrElse<platform::HostNetwork()>(std::move(environment.hostNetwork), platform::ReadHostNetwork)),
      state(environment.releaseTime) {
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
    Log(policy::SyncErrorLine(platform::ErrorText(e)));
  }
  LogFilterFaults();
  Log(policy::OnStart(state, ReadApplyMark()));
}

std::filesystem::path SyncWorker::LogFileIn(const std::filesystem::path& programDirectory) {
  return programDirectory / TW_LITERAL("tarnwall.log").Text();
}

std::uint32_t SyncWorker::ReadApplyMark() const {
  std::string content;
  if (platform::ReadStoredFile(applyMarkPath, 32, content) != platform::kSuccess) return 0;
  std::uint32_t before = 0;
  for (const char c : content) {
    if (c < '0' || c > '9' || before > 1000) break;
    before = before * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return before + 1;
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
  if (!policy::TakeStoreDue(state, engine.Generation())) return;
  const platform::Result written = storedList.Store(engine);
  Log(policy::OnStored(state, engine.Generation(), written));
}

void SyncWorker::TakeFaults() {
  for (const FilterFault& fault : engine.TakeFaults()) {
    const auto same = std::find_if(faults.begin(), faults.end(), [&](const FilterFault& f) {
      return f.operation == fault.operation && f.code == fault.code;
    });
    if (same == faults.end()) {
      faults.push_back(fault);
    } else {
      same->times += fault.times;
    }
  }
}

void SyncWorker::LogFilterFaults() noexcept {
  // One line per operation and code, however often it failed in the cycle.
  // Runs outside the error scopes: a line that cannot be made is lost, as
  // the log writer loses one it cannot write.
  try {
    TakeFaults();
    for (const FilterFault& fault : faults) {
      std::string line = policy::SyncErrorLine(
          OperationName(fault.operation) + std::string(TW_LITERAL(" failed: ").Text()) + policy::CodeText(fault.code));
      if (fault.times > 1) line += " (" + std::to_string(fault.times) + "x)";
      Log(line);
    }
  } catch (const std::exception&) {
  }
  faults.clear();
}

void SyncWorker::Log(const std::string& line) const { WriteLogLine(logFilePath, line); }

void SyncWorker::Log(const policy::Lines& lines) const {
  for (const std::string& line : lines) Log(line);
}

void SyncWorker::Run(const std::atomic<bool>& running) {
  while (running.load()) {
    RunCycle();
    // A stop request does not cut the wait short: the service reports itself
    // stopped at once and the process ends with the worker still waiting.
    // The filters are watched meanwhile, once a second.
    const auto until = std::chrono::steady_clock::now() + period;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_until(std::min(until, now + kWatchInterval));
      MendBetweenCycles();
    }
  }
}

void SyncWorker::RunCycle() {
  try {
    HealPhase();
  } catch (const std::exception& e) {
    // Only a session that could not be opened again raises here: the engine
    // is closed, and the next cycle asks for the whole list.
    Log(policy::OnHealFailed(state, platform::ErrorText(e)));
  }
  try {
    UpdatePhase();
  } catch (const std::exception& e) {
    Log(policy::UpdateErrorLine(platform::ErrorText(e)));
  }
  try {
    SyncPhase();
  } catch (const std::exception& e) {
    Log(policy::SyncErrorLine(platform::ErrorText(e)));
  }
  try {
    StoreList();
  } catch (const std::exception& e) {
    Log(policy::SyncErrorLine(platform::ErrorText(e)));
  }
  LogFilterFaults();
  if (const auto code = client.TakeSocketMarkFailure()) {
    Log(TW_LITERAL("Own connections unmarked (code ").Text() + std::to_string(*code) +
        TW_LITERAL("): a listed server address blocks them").Text());
  }
  // The buffers of a large list are gone by now; their pages need not stay
  // with the process until the next one.
  if (largeReply) platform::ReleaseFreeMemory();
  largeReply = false;
}

void SyncWorker::HealPhase() {
  const bool thorough = policy::BeginCycle(state);
  if (!engine.IsOpen()) {
    // The session could not be opened before: with the server away, the
    // stored list is the only protection there is. An open that fails again
    // is reported by the sync phase's reset.
    try {
      engine.Open();
    } catch (const std::exception&) {
      return;
    }
    policy::OnSessionReopened(state);
    RestoreStoredList();
    return;
  }
  HealAndReport(thorough);
}

void SyncWorker::HealAndReport(bool thorough) {
  const HealReport report = engine.Heal(thorough);
  policy::HealSeen seen{report.sessionLost,     static_cast<std::uint32_t>(report.checkCode),
                        report.lostAddresses,   report.lostFilters,
                        report.restoredFilters, report.missingFilters};
  seen.mended = report.AnythingMended();
  seen.repairedObjects = report.repairedObjects;
  seen.foreignRemoved = report.foreignRemoved;
  seen.refilledFrom = report.refilled ? engine.ActiveFilterCount() : 0;
  Log(policy::OnHeal(state, seen));
}

// Between cycles: a change the system told of (or may have failed to tell
// of) is mended now, not at the next cycle.
void SyncWorker::MendBetweenCycles() {
  try {
    if (engine.ChangesSeen()) HealAndReport(false);
  } catch (const std::exception& e) {
    Log(policy::OnHealFailed(state, platform::ErrorText(e)));
  }
  LogFilterFaults();
}

void SyncWorker::UpdatePhase() {
  UpdateSources sources{[this]() -> std::optional<std::string> {
                          auto r = client.VersionRequest();
                          if (!IsReply(r)) return std::nullopt;
                          return std::move(r->body);
                        },
                        [this](const std::string& version, const BodySink& sink) {
                          const auto r = client.InstallerRequest(version, sink);
                          if (IsReply(r)) return InstallerFetch::kComplete;
                          return !r && client.LastFailure() == RequestFailure::kTooSlow ? InstallerFetch::kTooSlow
                                                                                        : InstallerFetch::kNoReply;
                        }};
  const UpdateOutcome outcome =
      RunUpdatePhase(sources, ownVersion, downloadFilePath, installerFilePath,
                     installerFilePath.parent_path() / TW_LITERAL("TarnwallUpdate.ran").Text(), update);
  Log(policy::OnUpdate(state, outcome.refusedVersion, UpdateRefusalReason(outcome)));
  Log(policy::OnInstallerStarted(state, outcome.startedVersion));
}

policy::ServerSeen SyncWorker::Seen(const std::optional<Response>& reply) const {
  if (reply && IsReply(reply)) return {policy::Contact::kReply, 0, {}};
  if (reply) return {policy::Contact::kStatus, reply->status, {}};
  // With no descriptor to spare, every step of a request fails, and the
  // client names the first that did; the cause is the process's own.
  if (platform::DescriptorsNearlyExhausted()) return {policy::Contact::kDescriptors, 0, {}};
  switch (client.LastFailure()) {
    case RequestFailure::kConnect: return {policy::Contact::kConnect, 0, {}};
    case RequestFailure::kTls: return {policy::Contact::kTls, 0, {}};
    case RequestFailure::kDeadline: return {policy::Contact::kDeadline, 0, {}};
    default: return {policy::Contact::kBroken, 0, {}};
  }
}

policy::Settings SyncWorker::ReadSettings() {
  // Only a regular file of a sane size is read, never through a link and
  // never waiting on a FIFO; a missing file keeps the last settings, as
  // does one refused (said once).
  std::string text;
  const platform::Result read = platform::ReadRegularFile(settingsFilePath, kMaxSettingsBytes, text);
  std::uint32_t refusal = 0;
  std::string what;
  if (read == platform::kBadFileType) {
    refusal = read;
    what = TW_LITERAL("a link or a special file").Text();
  } else if (read == platform::kFileTooLarge) {
    refusal = read;
    what = TW_LITERAL("larger than 1 MiB").Text();
  }
  Log(policy::OnSettingsFile(state, refusal, what));
  if (read == platform::kSuccess) settingsDocument = nlohmann::json::parse(text);
  return policy::ParseSettings(settingsDocument, FilterEngine::IsAddressText);
}

void SyncWorker::SetExemptions(const policy::Settings& settings) {
  // A name's lookup exempts nothing: the service's own connections pass its
  // blocks in the filter backend, so the server's addresses need no
  // exemption, and an answer to a lookup cannot unblock a listed address.
  std::vector<std::string> exempt = settings.neverBlock;
  platform::HostNetwork host = hostNetwork();
  exempt.insert(exempt.end(), host.resolvers.begin(), host.resolvers.end());
  exempt.insert(exempt.end(), host.gateways.begin(), host.gateways.end());
  policy::OnExemptions(state, !engine.SetNeverBlocked(exempt));
}

void SyncWorker::SyncPhase() {
  const policy::Settings settings = ReadSettings();
  Log(policy::OnSettings(state, settings));
  SetExemptions(settings);
  if (!policy::ListRequestDue(state)) return;
  std::optional<Fetched> fetched;
  Log(policy::OnServer(state, FetchList(fetched)));
  if (fetched) Apply(fetched->document, settings.summaryLogging, fetched->cursor);
}

policy::ServerSeen SyncWorker::FetchList(std::optional<Fetched>& fetched) {
  // A reply that reads as nothing usable is a state of the server, as an
  // unreachable one is: one line when it starts, not one every cycle.
  const auto unusable = [](const std::exception& e) {
    return policy::ServerSeen{policy::Contact::kUnusable, 0, e.what()};
  };
  // The key of this cycle's payload.
  auto keyReply = client.PayloadKeyRequest();
  if (keyReply) state.serverTime.Saw(keyReply->date, monotonic());
  if (!IsReply(keyReply)) return Seen(keyReply);
  std::string payloadKey;
  try {
    payloadKey = ParseKeyReply(keyReply->body).value(wire::PayloadKeyMember(), std::string());
  } catch (const std::bad_alloc&) {
    throw;  // the service's own state, not the server's
  } catch (const std::exception& e) {
    return unusable(e);
  }

  // The changes since the last good synchronisation. The cursor of a match
  // is the time before the request goes out: a change the server makes while
  // this cycle runs is sent again next time (a re-sent change is harmless),
  // never lost between the server's reply and the end of the apply. It never
  // passes the server's own time (policy::ServerTime).
  const policy::ClockReading sent = Now();
  auto listReply = client.BlockListRequest(state.lastSyncTime);
  if (listReply) state.serverTime.Saw(listReply->date, monotonic());
  if (!IsReply(listReply)) return Seen(listReply);
  if (listReply->body.empty()) return Seen(listReply);
  largeReply = listReply->body.size() >= kLargeReplyBytes;

  try {
    // The body decoded and decrypted where it lies: a large list has one
    // buffer of its size at a time, not three.
    std::string plain = std::move(listReply->body);
    listReply.reset();
    if (!DecryptPayloadInPlace(plain, payloadKey) || plain.empty()) return {policy::Contact::kReply, 0, {}};
    // Parsed, then applied: the document copies the list members out of the
    // text, whose buffer (the size of the whole body) goes before the lists
    // are split and the tables grow. Every member is read and checked here:
    // a document that fails changes nothing.
    Fetched list{ParseBlockListDocument(plain), state.serverTime.Cursor(sent)};
    std::string().swap(plain);
    (void)ReadBlockList(list.document);
    fetched = std::move(list);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return unusable(e);
  }
  return {policy::Contact::kReply, 0, {}};
}

void SyncWorker::Apply(const nlohmann::json& document, bool summaryLogging, std::int64_t cursor) {
  const BlockList blockList = ReadBlockList(document);
  const ByteTexts removeList = SplitAddressList(std::string_view(blockList.removeList));
  const ByteTexts addList = SplitAddressList(std::string_view(blockList.addList));

  const std::uint64_t failedChanges = engine.FailedChanges();
  const std::uint64_t failedTransactions = engine.FailedTransactions();
  const policy::ListApply plan = policy::PlanApply(state, engine.IsOpen(), engine.ActiveFilterCount());
  // A mark that a kill during the apply leaves behind; removed on every
  // way out of the apply that the process survives.
  const bool marked =
      policy::MarksApply(plan) &&
      platform::WriteStoredFile(applyMarkPath, std::to_string(state.unexpectedEnds)) == platform::kSuccess;
  const platform::ScopeGuard unmark([&] {
    if (!marked) return;
    std::error_code ignored;
    std::filesystem::remove(applyMarkPath, ignored);
    policy::OnApplyEnded(state);
  });
  switch (plan) {
    case policy::ListApply::kWholeFromNewSession:
      engine.Reset();
      engine.ReplaceBlockFilters(addList);
      break;
    case policy::ListApply::kWholeAsDifference: engine.ReplaceBlockFilters(addList); break;
    case policy::ListApply::kDelta:
      engine.Open();
      // Removals first: an address removed and added again in one delta
      // ends blocked.
      engine.RemoveBlockFilters(removeList);
      engine.AddBlockFilters(addList);
      break;
  }
  TakeFaults();
  const auto refusedForMemory = [](const FilterFault& fault) {
    return fault.code == platform::kNotEnoughMemory &&
           (fault.operation == FilterOperation::kCommit || fault.operation == FilterOperation::kAddFilter ||
            fault.operation == FilterOperation::kBegin);
  };
  const bool memoryRefused = std::any_of(faults.begin(), faults.end(), refusedForMemory);
  // Said by the one line of a list that does not fit, not once a cycle.
  faults.erase(std::remove_if(faults.begin(), faults.end(), refusedForMemory), faults.end());
  policy::AppliedSeen seen;
  seen.held = engine.ActiveFilterCount();
  // Texts the engine holds as rejected (no IP address) are part of the
  // server's counts: every such text of the list, not only this reply's.
  seen.rejected = static_cast<std::uint32_t>(engine.RejectedTextCount());
  seen.total = blockList.total;
  seen.expected = blockList.expected;
  seen.changesFailed = engine.FailedChanges() != failedChanges;
  seen.transactionsFailed = engine.FailedTransactions() != failedTransactions;
  seen.memoryRefused = memoryRefused;
  seen.cursor = cursor;
  Log(policy::OnApplied(state, seen, summaryLogging));
}

}  // namespace tarnwall
