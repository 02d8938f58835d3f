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
    case FilterOperation::kAddProvider:
      return TW_LITERAL("provider add").Text();
    case FilterOperation::kAddSublayer:
      return TW_LITERAL("sublayer add").Text();
    case FilterOperation::kBegin:
      return TW_LITERAL("transaction begin").Text();
    case FilterOperation::kCommit:
      return TW_LITERAL("transaction commit").Text();
    case FilterOperation::kAddFilter:
      return TW_LITERAL("filter add").Text();
    case FilterOperation::kDeleteFilter:
      return TW_LITERAL("filter delete").Text();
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
      settingsDocument(nullptr),
      engine(std::move(environment.packetFilter)),
      ownVersion(OwnVersion()),
      client(environment.serverAddress, ownVersion, HostQuerySuffix(ownVersion)),
      update(std::move(environment.update)),
      period(environment.period) {
  try {
    engine.Open();
  } catch (const std::exception& e) {
    // Not fatal: the first cycle resets the engine, which opens it again.
    Log(SyncErrorPrefix() + e.what());
  }
  LogFilterFaults();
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
    UpdatePhase();
  } catch (const std::exception& e) {
    Log(UpdateErrorPrefix() + e.what());
  }
  try {
    SyncPhase();
  } catch (const std::exception& e) {
    Log(SyncErrorPrefix() + e.what());
  }
  LogFilterFaults();
  // The buffers of a large list are gone by now; their pages need not stay
  // with the process until the next one.
  if (largeReply) platform::ReleaseFreeMemory();
  largeReply = false;
}

void SyncWorker::UpdatePhase() {
  UpdateSources sources{
      [this]() -> std::optional<std::string> {
        auto r = client.VersionRequest();
        if (!IsReply(r)) return std::nullopt;
        return std::move(r->body);
      },
      [this](const std::string& version) -> std::optional<std::string> {
        auto r = client.InstallerRequest(version);
        if (!IsReply(r)) return std::nullopt;
        return std::move(r->body);
      }};
  RunUpdatePhase(sources, ownVersion, downloadFilePath, installerFilePath, update);
}

void SyncWorker::SyncPhase() {
  // a. Settings, read every cycle; a file that cannot be opened leaves the
  // document of the last good read in force.
  if (std::ifstream in(settingsFilePath, std::ios::binary); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    settingsDocument = nlohmann::json::parse(text);
  }
  // b.
  const bool summaryLogging = SummaryLogging(settingsDocument);

  // c. The key of this cycle's payload.
  auto keyReply = client.PayloadKeyRequest();
  if (!IsReply(keyReply)) return;
  const auto keyDocument = ParseKeyReply(keyReply->body);
  const std::string payloadKey = keyDocument.value(wire::PayloadKeyMember(), std::string());

  // d. The changes since the last good synchronisation. The cursor of a
  // match is the time before the request goes out: a change the server makes
  // while this cycle runs is sent again next time (a re-sent change is
  // harmless), never lost between the server's reply and the end of the apply.
  const std::int64_t requestTime = UnixTimeNow();
  auto listReply = client.BlockListRequest(lastSyncTime);
  if (!IsReply(listReply) || listReply->body.empty()) return;
  largeReply = listReply->body.size() >= kLargeReplyBytes;

  // e. Decoded and decrypted where the body lies: a large list has one
  // buffer of its size at a time, not three.
  std::string plain = std::move(listReply->body);
  listReply.reset();
  if (!DecryptPayloadInPlace(plain, payloadKey) || plain.empty()) return;

  // f, g. The document copies the list members out of the text, whose
  // buffer (the size of the whole body) goes before the lists are split
  // and the tables grow.
  const nlohmann::json document = ParseBlockListDocument(plain);
  std::string().swap(plain);
  Apply(document, summaryLogging, requestTime);
}

void SyncWorker::Apply(const nlohmann::json& document, bool summaryLogging, std::int64_t requestTime) {
  // Every member is read and checked first: a document that fails changes
  // nothing.
  const BlockList blockList = ReadBlockList(document);
  const AddressList removeList = SplitAddressList(std::string_view(blockList.removeList));
  const AddressList addList = SplitAddressList(std::string_view(blockList.addList));

  if (lastSyncTime == 0) {
    // The whole list. On an engine that holds filters it is applied as the
    // difference, so a listed address is never unblocked on the way; an
    // engine that is closed or holds nothing starts from a fresh session.
    if (!engine.IsOpen() || engine.ActiveFilterCount() == 0) engine.Reset();
    engine.ReplaceBlockFilters(ByteTexts(addList.Views()));
  } else {
    engine.Open();
    // Removals first: an address removed and added again in one delta ends
    // blocked.
    engine.RemoveBlockFilters(ByteTexts(removeList.Views()));
    engine.AddBlockFilters(ByteTexts(addList.Views()));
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
  const auto expected =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(blockList.expected) - rejectedCount);
  lastSyncTime = engine.ActiveFilterCount() == expected ? requestTime : 0;
}

}  // namespace tarnwall
