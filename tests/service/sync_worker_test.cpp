// The synchronisation worker against a scripted API server on loopback (real
// TLS, real client, real payload encryption) and a recording packet filter.
#include "service/SyncWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/WireNames.h"
#include "platform/StoredFile.h"
#include "tests/support/FakePacketFilter.h"
#include "tests/support/SelfUpdateDoubles.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsFixture.h"
#include "tools/reference-server/PayloadCipher.h"
#include "tools/reference-server/RefServer.h"

namespace tarnwall {
namespace {

using test::FakeCall;
using test::FakePacketFilter;
using test::FakePacketFilterState;

// The scripted server hands this key out in its key reply and encrypts its block lists with the
// same one, so the worker can decrypt what it gets.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// What the scripted server answers; every request is recorded.
struct Script {
  std::mutex mutex;
  std::string keyReply = R"({"psk":")" + kKey + R"("})";
  int keyStatus = 200;
  std::optional<std::string> versionReply;  // none: 404
  std::optional<std::string> rawBlockList;  // sent as it is, instead of a document
  std::deque<nlohmann::json> documents;     // one per block-list request; empty: 404
  std::vector<std::string> blockListBodies;
  int keyRequests = 0;
  std::string keyDate;   // the key reply's Date header; empty: none
  std::string listDate;  // the block-list reply's
};

// Builds a block-list document from comma-separated texts. The worker compares `expected` with the
// addresses it holds plus the texts it rejected; `total` is the number shown in the summary line.
nlohmann::json Document(const std::string& add, int total, int expected, const std::string& remove = "") {
  nlohmann::json doc = nlohmann::json::object();
  doc[wire::AddListMember()] = add;
  doc[wire::RemoveListMember()] = remove;
  doc[wire::TotalMember()] = total;
  doc[wire::ExpectedCountMember()] = expected;
  return doc;
}

// Whole seconds, like the sync time. Two calls within one second give the same number, so tests
// that bound the sync time allow equality.
std::int64_t Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A log that does not exist gives an empty vector, because the stream fails to open and the loop
// body does not run.
std::vector<std::string> LogLines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log writer's stamp, "[YYYY-mm-dd HH:MM:SS] tarnwall: ", is 32 bytes.
std::string Message(const std::string& line) { return line.size() >= 32 ? line.substr(32) : line; }

class SyncWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TrustTestCa();
    server = std::make_unique<test::LocalHttpsServer>();
    auto& s = server->Server();
    s.Get(wire::VersionPath(), [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(script.mutex);
      if (script.versionReply) {
        res.set_content(*script.versionReply, "text/plain");
      } else {
        res.status = 404;
      }
    });
    s.Post(wire::PayloadKeyPath(), [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(script.mutex);
      ++script.keyRequests;
      if (!script.keyDate.empty()) res.set_header("Date", script.keyDate);
      res.status = script.keyStatus;
      res.set_content(script.keyReply, "application/json");
    });
    s.Post(wire::BlockListPath(), [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(script.mutex);
      script.blockListBodies.push_back(req.body);
      if (!script.listDate.empty()) res.set_header("Date", script.listDate);
      if (script.rawBlockList) {
        res.set_content(*script.rawBlockList, "text/plain");
        return;
      }
      if (script.documents.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(refserver::EncryptPayload(script.documents.front().dump(), kKey), "text/plain");
      script.documents.pop_front();
    });
    server->Start();
    address = server->BaseAddress();
  }

  std::unique_ptr<SyncWorker> MakeWorker(const std::function<void(WorkerEnvironment&)>& adjust = {}) {
    WorkerEnvironment env;
    env.programDirectory = dir.Path();
    env.serverAddress = address;
    env.period = std::chrono::milliseconds(1);
    env.packetFilter = std::make_unique<FakePacketFilter>(filter);
    env.update.files = platform::MakeSystemFileSystem();
    auto launcherDouble = std::make_unique<test::RecordingLauncher>();
    launcher = launcherDouble.get();
    auto trustDouble = std::make_unique<test::FakeTrustCheck>(trustInstallers);
    trustDouble->release = "9.9.9";  // the release the update tests offer
    env.update.trust = std::move(trustDouble);
    env.update.launcher = std::move(launcherDouble);
    env.timeouts.installerRate.window = std::chrono::milliseconds(300);  // a slow download costs no 30 s
    env.hostNetwork = [this] { return hostNetwork; };
    if (adjust) adjust(env);
    return std::make_unique<SyncWorker>(std::move(env));
  }

  void Queue(nlohmann::json doc) {
    std::lock_guard lock(script.mutex);
    script.documents.push_back(std::move(doc));
  }

  // Gives "" when no block list was requested yet; a comparison with the expected start of the
  // body then fails instead of reading an empty vector.
  std::string LastBlockListBody() {
    std::lock_guard lock(script.mutex);
    return script.blockListBodies.empty() ? "" : script.blockListBodies.back();
  }

  // The temporary stream is closed at the end of the statement, so the text is complete on disk
  // before the next cycle reads it. Earlier settings are overwritten.
  void WriteSettings(const std::string& text) { std::ofstream(dir / "tw_sync.json") << text; }
  // The log's messages, without their stamps.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& line : LogLines(LogFile())) messages.push_back(Message(line));
    return messages;
  }
  // The log's messages that start with `prefix`.
  std::size_t CountMessages(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind with position 0 can match only at the very start, so a message that holds the prefix
    // further in is not counted.
    for (const auto& m : Messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool LastRequestAskedFor(std::int64_t cursor) {
    // The trailing "&" ends the number: without it a cursor of 12 would also match a request that
    // asked for 123.
    return LastBlockListBody().rfind(std::string(wire::LastSyncPrefix()) + std::to_string(cursor) + "&", 0) == 0;
  }
  std::filesystem::path LogFile() const { return dir / "tarnwall.log"; }
  // A worker with `document` queued for its block list request, after
  // `cycles` cycles; the second form starts it on the settings file `settings`.
  std::unique_ptr<SyncWorker> WorkerAfterCycles(nlohmann::json document, int cycles = 1) {
    // One document is queued however many cycles run. Once it is used up, further block-list
    // requests get a 404, so a count above 1 suits cycles that end before that request.
    auto worker = MakeWorker();
    Queue(std::move(document));
    for (int i = 0; i < cycles; ++i) worker->RunCycle();
    return worker;
  }
  std::unique_ptr<SyncWorker> WorkerAfterCycles(const std::string& settings, nlohmann::json document, int cycles) {
    // Written before the worker exists, so the settings are there for its start-up as well as for
    // its first cycle.
    WriteSettings(settings);
    return WorkerAfterCycles(std::move(document), cycles);
  }

  test::TempDir dir{"tw-worker"};
  std::shared_ptr<FakePacketFilterState> filter = std::make_shared<FakePacketFilterState>();
  Script script;
  std::unique_ptr<test::LocalHttpsServer> server;
  std::string address;
  bool trustInstallers = false;
  test::RecordingLauncher* launcher = nullptr;  // owned by the worker
  platform::HostNetwork hostNetwork;            // the host's resolvers and gateways, as the worker reads them
};

// A worker without a sync time sends cursor 0, which asks for the whole list. With nothing held it
// may start from a fresh session, since no address loses its block.
TEST_F(SyncWorkerTest, FirstCycleAsksForEverythingAndResetsBeforeAdding) {
  auto worker = MakeWorker();
  EXPECT_TRUE(filter->sessionOpen) << "the engine opens at start-up";
  Queue(Document("203.0.113.7,2001:db8::1", 2, 2));

  // Taken before the cycle so that the new sync time can be bounded from both sides.
  const auto before = Now();
  worker->RunCycle();

  EXPECT_EQ(LastBlockListBody().rfind(std::string(wire::LastSyncPrefix()) + "0&", 0), 0u) << LastBlockListBody();
  // Reset: the start-up session is closed and a new one opened before any add.
  std::vector<FakeCall> order;
  // Runs of the same call are folded into one entry. Two addresses on two layers make four adds,
  // which appear here as a single kAddFilter after the second open.
  for (const auto& c : filter->calls) {
    if (c.call == FakeCall::kOpenSession || c.call == FakeCall::kCloseSession || c.call == FakeCall::kAddFilter) {
      if (order.empty() || order.back() != c.call) order.push_back(c.call);
    }
  }
  EXPECT_EQ(order, (std::vector<FakeCall>{FakeCall::kOpenSession, FakeCall::kCloseSession, FakeCall::kOpenSession,
                                          FakeCall::kAddFilter}));
  // An address is fully blocked when it has a filter on two layers, one for each direction.
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::1"), 2);
  EXPECT_GE(worker->LastSyncTime(), before);
  EXPECT_LE(worker->LastSyncTime(), Now());
  EXPECT_FALSE(std::filesystem::exists(LogFile())) << "a good cycle logs nothing";
}

// The first cycle leaves .7 and .8 held. The delta removes .7 and adds 2001:db8::5, so 2 addresses
// are held again and the expected count of 2 matches.
TEST_F(SyncWorkerTest, DeltaCycleSendsTheLastSyncTimeAndAppliesBothLists) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7,203.0.113.8", 2, 2));
  const auto synced = worker->LastSyncTime();
  ASSERT_NE(synced, 0);

  Queue(Document("2001:db8::5", 2, 2, "203.0.113.7"));
  worker->RunCycle();
  EXPECT_EQ(LastBlockListBody().rfind(std::string(wire::LastSyncPrefix()) + std::to_string(synced) + "&", 0), 0u);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 0) << "removal unblocks both directions";
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::5"), 2);
  EXPECT_NE(worker->LastSyncTime(), 0);
  // The one close belongs to the first cycle. A close in the delta cycle would have dropped the
  // block on .8 for a moment.
  EXPECT_EQ(filter->CountCalls(FakeCall::kCloseSession), 1u) << "only the first cycle resets";
}

// One address is held and one text was rejected, and 1 + 1 equals the expected 2. Counting held
// addresses alone would give 1 and force the whole list in each cycle.
TEST_F(SyncWorkerTest, RejectedTextCountedInTheExpectedCountStillMatches) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7,not-an-address", 2, 2));
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 1);
  EXPECT_NE(worker->LastSyncTime(), 0);
}

// The summary's usable number is the total less the rejected texts. The worker must remember those
// texts between cycles, because a delta names only what changed.
TEST_F(SyncWorkerTest, RejectedTextsOfEarlierCyclesStayInTheCountAndTheSummary) {
  auto worker = WorkerAfterCycles(R"({"stats": true})", Document("203.0.113.7,198.51.100.0/24", 2, 2), 1);
  ASSERT_NE(worker->LastSyncTime(), 0);
  // A delta that does not name the prefix: the server still counts it.
  Queue(Document("", 2, 2));
  // Both documents are queued at once, and each cycle takes one. The second withdraws the prefix
  // and adds an address, so the rejected count falls to 0 and usable rises from 1 to 2 - 0 = 2.
  Queue(Document("203.0.113.8", 2, 2, "198.51.100.0/24"));
  worker->RunCycle();
  EXPECT_NE(worker->LastSyncTime(), 0);
  worker->RunCycle();  // the prefix leaves: no longer counted
  EXPECT_NE(worker->LastSyncTime(), 0);
  const auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Message(lines[0]), "Filters: 1 - Total: 2 - Usable: 1");
  EXPECT_EQ(Message(lines[1]), "Filters: 1 - Total: 2 - Usable: 1");
  EXPECT_EQ(Message(lines[2]), "Filters: 2 - Total: 2 - Usable: 2");
}

// Two addresses are held but 3 are expected. The worker answers such a mismatch by setting its
// sync time to 0, which makes the next request ask for the whole list.
TEST_F(SyncWorkerTest, CountDriftRebuildsEverythingInTheNextCycle) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7,203.0.113.8", 2, 3));
  EXPECT_EQ(worker->LastSyncTime(), 0) << "more expected than held";

  const auto closesBefore = filter->CountCalls(FakeCall::kCloseSession);
  const auto addsBefore = filter->CountCalls(FakeCall::kAddFilter);
  Queue(Document("203.0.113.7,203.0.113.8,203.0.113.9", 3, 3));
  worker->RunCycle();
  EXPECT_EQ(LastBlockListBody().rfind(std::string(wire::LastSyncPrefix()) + "0&", 0), 0u);
  // The rebuild is the difference: the held addresses stay blocked throughout
  // (no session close, no delete) and only the missing one is added.
  EXPECT_EQ(filter->CountCalls(FakeCall::kCloseSession), closesBefore) << "a held filter set is never reset";
  EXPECT_EQ(filter->CountCalls(FakeCall::kDeleteFilter), 0u);
  EXPECT_EQ(filter->CountCalls(FakeCall::kAddFilter), addsBefore + 2);
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 3);
  EXPECT_NE(worker->LastSyncTime(), 0);
}

// The second reply is a whole list that no longer names .7. That address has to be found by
// comparison with what is held, since nothing in the remove list mentions it.
TEST_F(SyncWorkerTest, FullListAfterDriftAddsTheNewBeforeRemovingTheUnlisted) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7,203.0.113.8", 2, 3));
  ASSERT_EQ(worker->LastSyncTime(), 0);
  // Marks where the second cycle's calls begin, so the adds of the first cycle cannot pass for
  // part of the order.
  const std::size_t callsBefore = filter->calls.size();
  Queue(Document("203.0.113.8,203.0.113.9", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 0);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.9"), 2);
  std::vector<FakeCall> order;
  for (std::size_t i = callsBefore; i < filter->calls.size(); ++i) {
    const FakeCall c = filter->calls[i].call;
    if ((c == FakeCall::kAddFilter || c == FakeCall::kDeleteFilter) && (order.empty() || order.back() != c)) {
      order.push_back(c);
    }
  }
  // In a whole list the additions come first and the removals after them. A delta runs the other
  // way round, because there one address may stand in both lists.
  EXPECT_EQ(order, (std::vector<FakeCall>{FakeCall::kAddFilter, FakeCall::kDeleteFilter}));
  EXPECT_NE(worker->LastSyncTime(), 0);
}

// The filters, the sync time and the recorded engine calls must all stay as they were through ten
// failed cycles. Only the change from reachable to unreachable is worth a line.
TEST_F(SyncWorkerTest, UnreachableServerChangesNothingForManyCyclesAndIsLoggedOnce) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  const auto synced = worker->LastSyncTime();
  const auto held = filter->held.size();
  const auto calls = filter->calls.size();

  server.reset();  // the port closes: no response at all
  for (int i = 0; i < 10; ++i) worker->RunCycle();
  EXPECT_EQ(worker->LastSyncTime(), synced);
  EXPECT_EQ(filter->held.size(), held);
  EXPECT_EQ(filter->calls.size(), calls);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Server unreachable: connect"}));
}

TEST_F(SyncWorkerTest, RefusedRequestsEndThePhaseWithOneLinePerChangeOfState) {
  // Set before the first cycle, so the worker meets the refusal on its first key request and the
  // queued document is not used up.
  script.keyStatus = 500;
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  EXPECT_TRUE(script.blockListBodies.empty()) << "no block list without a key reply";

  script.keyStatus = 200;
  // The document of the first cycle is still queued. Left there, it would answer the next request
  // with a good list instead of a 404.
  script.documents.clear();  // block list answered 404
  worker->RunCycle();
  worker->RunCycle();
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 0);
  EXPECT_EQ(worker->LastSyncTime(), 0);
  // Three refused cycles give two lines. The step from status 500 to 404 counts as a change of
  // state, the second 404 does not.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Server unreachable: status 500", "Server unreachable: status 404"}));
}

// Total 3 less the one rejected text gives 2 usable, the same as the 2 addresses held. The unknown
// settings member must not stop the phase.
TEST_F(SyncWorkerTest, SummaryLineByteForByte) {
  auto worker =
      WorkerAfterCycles(R"({"stats": true, "unknown": [1, 2]})", Document("203.0.113.7,2001:db8::1,bad", 3, 3), 1);
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "Filters: 2 - Total: 3 - Usable: 2");
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  // Offset 20 follows the opening bracket and the 19 characters of date and time, and 12 more
  // bytes bring the stamp to its 32.
  EXPECT_EQ(lines[0].substr(20, 12), "] tarnwall: ");
}

TEST_F(SyncWorkerTest, NoSettingsFileMeansNoSummary) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  EXPECT_NE(worker->LastSyncTime(), 0);
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
}

// The settings are read before the key request, so an error there ends the phase before anything
// goes to the server. The line appears in both cycles, not just once as the state lines do.
TEST_F(SyncWorkerTest, SummaryMemberOfTheWrongTypeStopsEveryCycleAtTheSettings) {
  auto worker = WorkerAfterCycles(R"({"stats": "yes"})", Document("203.0.113.7", 1, 1), 2);
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(Message(line).rfind("Sync error: [json.exception.type_error.302]", 0), 0u) << line;
  }
  EXPECT_EQ(script.keyRequests, 0) << "the phase ends before the key request";
}

// Only a file that was read before makes the difference: a worker that has not seen settings
// writes no summary. Deleting the file later does not switch the summary off.
TEST_F(SyncWorkerTest, SettingsDeletedAfterAGoodReadStayInForce) {
  auto worker = WorkerAfterCycles(R"({"stats": true})", Document("203.0.113.7", 1, 1), 1);
  std::filesystem::remove(dir / "tw_sync.json");
  Queue(Document("203.0.113.8", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(LogLines(LogFile()).size(), 2u) << "both cycles wrote their summary";
}

struct SettingsCase {
  const char* name;
  const char* text;
  bool summary;  // false with `error`: the phase stops
  bool error;
};

class SettingsDocumentTest : public SyncWorkerTest, public ::testing::WithParamInterface<SettingsCase> {};

// A settings error leaves the sync time at 0 although a good document is waiting. In the other
// cases the cycle completes, and its log holds the summary line or nothing.
TEST_P(SettingsDocumentTest, DecidesTheSummaryOrRaises) {
  auto worker = WorkerAfterCycles(GetParam().text, Document("203.0.113.7", 1, 1), 1);
  const auto lines = LogLines(LogFile());
  if (GetParam().error) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]).rfind("Sync error: ", 0), 0u);
    EXPECT_EQ(worker->LastSyncTime(), 0);
  } else {
    EXPECT_EQ(lines.size(), GetParam().summary ? 1u : 0u);
    EXPECT_NE(worker->LastSyncTime(), 0);
  }
}

// An empty object, an empty array and null all count as settings without members. A filled array,
// a string, a number and text that does not parse raise an error.
INSTANTIATE_TEST_SUITE_P(
    Worker, SettingsDocumentTest,
    ::testing::Values(SettingsCase{"on", R"({"stats":true})", true, false},
                      SettingsCase{"off", R"({"stats":false})", false, false},
                      SettingsCase{"absent", R"({"other":1})", false, false},
                      SettingsCase{"empty_object", "{}", false, false}, SettingsCase{"empty_array", "[]", false, false},
                      SettingsCase{"null", "null", false, false}, SettingsCase{"array", "[true]", false, true},
                      SettingsCase{"string", R"("stats")", false, true}, SettingsCase{"number", "1", false, true},
                      SettingsCase{"not_json", "{stats: true", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A junk reply is a state of the server: one line while it lasts, one when
// it ends.
TEST_F(SyncWorkerTest, InvalidJsonRepliesAreOneLineWhileTheyLastAndChangeNothing) {
  script.keyReply = "<html>not json</html>";
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1), 10);
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]).rfind("Server reply unusable: [json.exception.parse_error.101]", 0), 0u) << lines[0];
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 0);
  script.keyReply = R"({"psk":")" + kKey + R"("})";
  worker->RunCycle();
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 1);
  EXPECT_EQ(Messages().back(), "Server reachable again");
}

TEST_F(SyncWorkerTest, MalformedKeyReplyIsLoggedWithoutTheKey) {
  auto worker = MakeWorker();
  for (const std::string& reply : {R"({"psk":")" + kKey + R"(" x})", R"({"psk":")" + kKey}) {
    script.keyReply = reply;
    worker->RunCycle();
  }
  const auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(Message(line).rfind("Server reply unusable: [json.exception.parse_error.101] parse error at line 1", 0),
              0u)
        << line;
    EXPECT_EQ(line.find(kKey.substr(0, 8)), std::string::npos) << "the log must not hold the key: " << line;
  }
}

// The add and remove lists are good and only the expected count is a string. All members are read
// before the first filter changes, so neither the addition nor the removal may take effect.
TEST_F(SyncWorkerTest, MemberOfTheWrongTypeChangesNothingAndKeepsTheSyncTime) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  const auto synced = worker->LastSyncTime();
  auto doc = Document("203.0.113.8", 2, 2, "203.0.113.7");
  doc[wire::ExpectedCountMember()] = "two";
  Queue(doc);
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 0) << "the document is checked before anything is applied";
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(worker->LastSyncTime(), synced);
  ASSERT_EQ(LogLines(LogFile()).size(), 1u);
}

// Documents that are no good block list, in a cycle that asks for the whole
// list while filters are held: each leaves the filters exactly as they were
// and logs one line.
struct MalformedCase {
  const char* name;
  // A function, so each document is built when its test runs, not when the list of cases is put
  // together.
  std::function<std::string()> plaintext;
  const char* message;  // the start of the logged message
};

// Takes a good document and replaces one member, so the error can come from that member alone.
std::string WithMember(const char* member, nlohmann::json value) {
  auto doc = Document("203.0.113.9", 1, 1);
  doc[member] = std::move(value);
  return doc.dump();
}

class MalformedDocumentTest : public SyncWorkerTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedDocumentTest, LeavesTheFiltersAsTheyWere) {
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7,2001:db8::7,bad", 3, 4));  // drift: the next cycle asks for everything
  worker->RunCycle();
  ASSERT_EQ(worker->LastSyncTime(), 0);
  const auto heldIds = [&] {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, record] : filter->held) ids.push_back(id);
    return ids;
  };
  const auto held = heldIds();
  ASSERT_EQ(held.size(), 4u);
  const std::size_t callsBefore = filter->calls.size();

  script.rawBlockList = refserver::EncryptPayload(GetParam().plaintext(), kKey);
  worker->RunCycle();
  EXPECT_EQ(LastBlockListBody().rfind(std::string(wire::LastSyncPrefix()) + "0&", 0), 0u);
  EXPECT_EQ(filter->calls.size(), callsBefore) << "no engine call at all";
  EXPECT_EQ(heldIds(), held);
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 2);
  EXPECT_EQ(worker->Engine().RejectedTextCount(), 1);
  EXPECT_EQ(worker->LastSyncTime(), 0);
  const auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]).rfind(std::string("Server reply unusable: ") + GetParam().message, 0), 0u) << lines[0];
}

// The first five cases are objects with one member of the wrong type. An object with none of the
// known members gets an error of its own: taken as an empty whole list, it would unblock
// everything held. The rest are no object at all or break off after 20 bytes.
INSTANTIATE_TEST_SUITE_P(
    Worker, MalformedDocumentTest,
    ::testing::Values(MalformedCase{"add_list_array", [] { return WithMember(wire::AddListMember(), {"203.0.113.9"}); },
                                    "[json.exception.type_error.302] type must be string, but is array"},
                      MalformedCase{"add_list_number", [] { return WithMember(wire::AddListMember(), 7); },
                                    "[json.exception.type_error.302] type must be string, but is number"},
                      MalformedCase{"remove_list_object",
                                    [] { return WithMember(wire::RemoveListMember(), nlohmann::json::object()); },
                                    "[json.exception.type_error.302] type must be string, but is object"},
                      MalformedCase{"total_string", [] { return WithMember(wire::TotalMember(), "1"); },
                                    "[json.exception.type_error.302] type must be number, but is string"},
                      MalformedCase{"expected_null", [] { return WithMember(wire::ExpectedCountMember(), nullptr); },
                                    "[json.exception.type_error.302] type must be number, but is null"},
                      MalformedCase{"empty_object", [] { return std::string("{}"); }, "Block list without members"},
                      MalformedCase{"unknown_members_only", [] { return std::string(R"({"error":"maintenance"})"); },
                                    "Block list without members"},
                      MalformedCase{"array", [] { return std::string(R"(["203.0.113.9"])"); },
                                    "[json.exception.type_error.306] cannot use value() with array"},
                      MalformedCase{"string", [] { return std::string(R"("203.0.113.9")"); },
                                    "[json.exception.type_error.306] cannot use value() with string"},
                      MalformedCase{"null", [] { return std::string("null"); },
                                    "[json.exception.type_error.306] cannot use value() with null"},
                      MalformedCase{"truncated", [] { return Document("203.0.113.9", 1, 1).dump().substr(0, 20); },
                                    "[json.exception.parse_error.101]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The delta removes .7, 2001:db8::7 and 2001:db8::8, then adds .7 and 2001:db8::8. Two addresses
// remain, as expected. In the opposite order both additions would be undone by the removals.
TEST_F(SyncWorkerTest, AddressRemovedAndAddedAgainInOneDeltaEndsBlocked) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7,2001:db8::7", 2, 2));
  ASSERT_NE(worker->LastSyncTime(), 0);
  Queue(Document("203.0.113.7,2001:db8::8", 2, 2, "203.0.113.7,2001:db8::7,2001:db8::8"));
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2) << "removals run before additions";
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::8"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::7"), 0);
  EXPECT_NE(worker->LastSyncTime(), 0);
}

// One reply has no bytes at all, the other decrypts to an empty text. Both end the phase before
// the JSON parser, so there is no error line and the sync time stays.
TEST_F(SyncWorkerTest, EmptyBodyAndEmptyPlaintextEndThePhaseQuietly) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  const auto synced = worker->LastSyncTime();
  ASSERT_NE(synced, 0);
  const std::size_t callsBefore = filter->calls.size();
  for (const std::string& body : {std::string(), refserver::EncryptPayload("", kKey)}) {
    script.rawBlockList = body;
    worker->RunCycle();
    EXPECT_EQ(filter->calls.size(), callsBefore);
    EXPECT_EQ(worker->LastSyncTime(), synced);
  }
  // One request from the first cycle and two from the loop: both replies really were fetched, so
  // the unchanged filters are not the result of a phase that ended early.
  EXPECT_EQ(script.blockListBodies.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(LogFile())) << "nothing is logged";
}

TEST_F(SyncWorkerTest, CursorIsTheTimeBeforeTheBlockListRequest) {
  // The server takes its time over the reply, into the next second: a change
  // it makes meanwhile is newer than the cursor, so a strict server sends it
  // next time.
  std::int64_t received = 0;
  // The handler notes the second in which the request arrived and holds the reply until the next
  // one begins. A sync time taken after the reply would be at least received + 1 and fail the
  // check.
  server->Server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    if (req.path == wire::BlockListPath()) {
      received = Now();
      while (Now() == received) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Unhandled passes the request on to the fixture's own handler, which sends the document.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  ASSERT_NE(worker->LastSyncTime(), 0);
  EXPECT_LE(worker->LastSyncTime(), received);
}

TEST_F(SyncWorkerTest, FailedCommitIsLoggedWithItsCodeAndTheNextCycleRetries) {
  auto worker = MakeWorker();
  // The worker's first commit fails. Its adds had been accepted inside the transaction, so the
  // worker's own table must forget them along with it.
  filter->failCommitAt = 1;
  Queue(Document("203.0.113.7,203.0.113.8", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 0) << "the table follows the aborted batch";
  EXPECT_EQ(worker->LastSyncTime(), 0);
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "Sync error: transaction commit failed: 0x80320010");

  // The list has to be queued again, because the failed cycle used up the first copy.
  Queue(Document("203.0.113.7,203.0.113.8", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(LastBlockListBody().rfind(std::string(wire::LastSyncPrefix()) + "0&", 0), 0u) << "the whole list again";
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 2);
  EXPECT_NE(worker->LastSyncTime(), 0);
  EXPECT_EQ(LogLines(LogFile()).size(), 1u) << "the good cycle logs nothing";
}

// Both faults are set before the worker is made, so they already show at start-up, with a line for
// each operation. Within a cycle, repeats of one fault are folded into a line with their number.
TEST_F(SyncWorkerTest, EngineFaultsAreLoggedWithOperationAndCodeOncePerCycle) {
  filter->failProvider = 5;
  filter->failSublayer = 0x80320009;
  auto worker = MakeWorker();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "Sync error: provider add failed: 0x00000005");
  EXPECT_EQ(Message(lines[1]), "Sync error: sublayer add failed: 0x80320009");

  // Without the sublayer every add fails: one line for all of them; then
  // every begin fails.
  Queue(Document("203.0.113.7,203.0.113.8", 2, 2));
  // Two addresses on two layers make four failed adds, reported as (4x). The provider and sublayer
  // fail twice: once in the heal's new session and once in the fresh one for the whole list.
  worker->RunCycle();
  // From here the failure comes one step earlier: no transaction begins, so no add is tried and
  // the second cycle has no add line. The session-lost line is not repeated either, as that state
  // has not changed.
  filter->failEveryBegin = true;
  filter->failureCode = 0x80320011;
  Queue(Document("203.0.113.9", 3, 3));
  worker->RunCycle();
  // A session without its sublayer is no working session: each cycle's heal
  // finds it so and starts a new one (one line for the run of them), and the
  // whole list, with nothing held, starts a fresh one again; each time the
  // provider and sublayer fail again.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Sync error: provider add failed: 0x00000005",
                            "Sync error: sublayer add failed: 0x80320009",
                            "Filter session lost (0x80320007) with 0 addresses; new session, filters restored: 0 of 0",
                            "Sync error: provider add failed: 0x00000005 (2x)",
                            "Sync error: sublayer add failed: 0x80320009 (2x)",
                            "Sync error: filter add failed: 0x80320007 (4x)",
                            "Sync error: provider add failed: 0x00000005 (2x)",
                            "Sync error: sublayer add failed: 0x80320009 (2x)",
                            "Sync error: transaction begin failed: 0x80320011",
                        }));
}

// The two counts read as signed 32-bit integers whatever JSON number the
// server sends: the summary shows the total as read, the check uses the
// expected count as read (one filter is held).
struct CountCase {
  const char* name;
  // Both counts are JSON text, parsed in the test, so that booleans, fractions and numbers beyond
  // 32 bits can be sent.
  const char* total;
  const char* expected;
  const char* summary;
  bool matched;
};

class CountMemberTest : public SyncWorkerTest, public ::testing::WithParamInterface<CountCase> {};

// The summary is written whether or not the counts match. No text is rejected here, so usable is
// simply the total printed as unsigned.
TEST_P(CountMemberTest, ReadsTheCountsAs32BitIntegers) {
  WriteSettings(R"({"stats": true})");
  auto worker = MakeWorker();
  auto doc = Document("203.0.113.7", 0, 0);
  doc[wire::TotalMember()] = nlohmann::json::parse(GetParam().total);
  doc[wire::ExpectedCountMember()] = nlohmann::json::parse(GetParam().expected);
  Queue(doc);
  worker->RunCycle();
  const auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), GetParam().summary);
  EXPECT_EQ(worker->LastSyncTime() != 0, GetParam().matched);
}

// Fractions are cut toward zero: 2.9 reads as 2 and 1.99 as 1, which matches the one address held.
// 4294967297 is 2^32 + 1 and wraps to 1. 1e10 fits no 32-bit integer and reads as -2147483648,
// which prints unsigned as 2147483648.
INSTANTIATE_TEST_SUITE_P(
    Worker, CountMemberTest,
    ::testing::Values(CountCase{"boolean", "true", "true", "Filters: 1 - Total: 1 - Usable: 1", true},
                      CountCase{"float_truncated", "2.9", "1.99", "Filters: 1 - Total: 2 - Usable: 2", true},
                      CountCase{"negative_float", "-2.9", "-0.5", "Filters: 1 - Total: -2 - Usable: 4294967294", false},
                      CountCase{"integer_wraps", "4294967297", "4294967297", "Filters: 1 - Total: 1 - Usable: 1", true},
                      CountCase{"float_out_of_range", "1e10", "-1e10",
                                "Filters: 1 - Total: -2147483648 - Usable: 2147483648", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncWorkerTest, ListOfTheWrongTypeOrNoObjectIsUnusableWithTheLibrarysMessage) {
  auto worker = MakeWorker();
  auto doc = Document("", 1, 1);
  doc[wire::AddListMember()] = 7;
  Queue(doc);
  Queue(nlohmann::json::array({"203.0.113.7"}));
  worker->RunCycle();
  worker->RunCycle();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]),
            "Server reply unusable: [json.exception.type_error.302] type must be string, but is number");
  EXPECT_EQ(Message(lines[1]), "Server reply unusable: [json.exception.type_error.306] cannot use value() with array");
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 0);
  EXPECT_EQ(worker->LastSyncTime(), 0);
}

TEST_F(SyncWorkerTest, PayloadTooShortIsAnUnusableReply) {
  auto worker = MakeWorker();
  script.rawBlockList = "AAAA";
  worker->RunCycle();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "Server reply unusable: string too long");
}

TEST_F(SyncWorkerTest, EngineThatCannotOpenAtStartUpIsLoggedAndRetried) {
  filter->failOpen = 5;
  auto worker = MakeWorker();
  // The line keeps the cause: the operation and the system's code.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Sync error: Filter session not open: " + platform::ResultText(5) +
                                                  " (0x00000005)"}));

  filter->failOpen = 0;
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  EXPECT_TRUE(filter->sessionOpen);
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 1);
  EXPECT_NE(worker->LastSyncTime(), 0);
}

// The version text is turned into numbers, and "<html>" holds none. The update phase catches its
// own error and logs it under a different prefix, so the sync phase that follows still completes.
TEST_F(SyncWorkerTest, UpdateErrorIsLoggedAndTheSyncPhaseStillRuns) {
  script.versionReply = "<html><body>Maintenance</body></html>";
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "Update err: invalid stoi argument");
  EXPECT_NE(worker->LastSyncTime(), 0);
}

TEST_F(SyncWorkerTest, NewerReleaseIsDownloadedBesideTheProgramAndStarted) {
  // The HTTP library tries routes in the order they were added. The fixture's version route came
  // first, so this pattern gets only the other GET requests.
  server->Server().Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    // The installer request: any path other than the version path.
    res.set_content("installer bytes for " + req.path, "application/octet-stream");
  });
  trustInstallers = true;
  script.versionReply = "9.9.9";
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  ASSERT_EQ(launcher->starts.size(), 1u);
  const auto installer = dir / "TarnwallUpdate.exe";
  // The path is quoted because the program directory may contain spaces. The whole command line is
  // compared, with the order of its switches.
  EXPECT_EQ(launcher->starts[0].commandLine,
            u"\"" + installer.u16string() + u"\" /verysilent /norestart /forcenocloseapplications /suppressmsgboxes");
  EXPECT_TRUE(std::filesystem::exists(installer));
  EXPECT_NE(worker->LastSyncTime(), 0) << "the sync phase follows the update phase";
}

TEST_F(SyncWorkerTest, ADribblingInstallerDownloadEndsWithOneLineAndTheSyncFollows) {
  server->Server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    res.set_chunked_content_provider("application/octet-stream", [start](std::size_t, httplib::DataSink& sink) {
      // A byte every 50 ms; done after a while, so that a worker that waits
      // it out fails the test rather than hangs it.
      if (!sink.is_writable() || std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write("i", 1);
    });
  });
  trustInstallers = true;
  script.versionReply = "9.9.9";
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1), 2);
  // Two cycles, one line (the second cycle's block-list request finds no
  // change queued and says so).
  const auto lines = LogLines(LogFile());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Message(lines[0]), "Installer 9.9.9 refused: the download was too slow");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("Installer") != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(launcher->starts.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "TarnwallUpdate.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "TarnwallUpdate.exe"));
  EXPECT_NE(worker->LastSyncTime(), 0) << "the sync phase follows in the same cycle";
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 1);
}

// ---- The cursor: never past the server's time, nor past a change not taken ----

// The local clock a day ahead; the server's Date in one of its forms on
// one reply of the cycle, or on none. Whatever comes, the cursor stays at
// or before the server's time (here the real time) once one usable Date was
// seen, and takes the local clock while none ever was.
struct ClockCase {
  const char* name;
  std::function<void(Script&, std::int64_t now)> dates;
  bool boundedByTheServer;
};

// `t` (seconds since 1970, UTC) in the strftime `pattern` of one HTTP-date form.
std::string GmtDate(std::int64_t t, const char* pattern) {
  char text[64];
  const std::time_t time = static_cast<std::time_t>(t);
  std::tm parts{};
  gmtime_r(&time, &parts);
  std::strftime(text, sizeof text, pattern, &parts);
  return text;
}

std::string ImfDate(std::int64_t t) { return GmtDate(t, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string AsctimeDate(std::int64_t t) { return GmtDate(t, "%a %b %e %H:%M:%S %Y"); }

class ClockAheadTest : public SyncWorkerTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockAheadTest, TheCursorNeverPassesTheServersTime) {
  const std::int64_t now = Now();
  GetParam().dates(script, now);
  auto worker = MakeWorker([](WorkerEnvironment& e) { e.clock = [] { return Now() + 86400; }; });
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  ASSERT_NE(worker->LastSyncTime(), 0);
  if (GetParam().boundedByTheServer) {
    EXPECT_LT(worker->LastSyncTime(), Now()) << "the server's time, not the local clock's";
  } else {
    EXPECT_GT(worker->LastSyncTime(), now + 3600) << "the local clock, as there is nothing else";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Worker, ClockAheadTest,
    ::testing::Values(
        ClockCase{"imf_fixdate_on_the_list_reply", [](Script& s, std::int64_t t) { s.listDate = ImfDate(t); }, true},
        ClockCase{"date_on_the_key_reply_only", [](Script& s, std::int64_t t) { s.keyDate = ImfDate(t); }, true},
        ClockCase{"asctime_form", [](Script& s, std::int64_t t) { s.listDate = AsctimeDate(t); }, true},
        ClockCase{"date_of_1970_is_ignored", [](Script& s, std::int64_t) { s.listDate = ImfDate(0); }, false},
        ClockCase{"malformed_date", [](Script& s, std::int64_t) { s.listDate = "yesterday"; }, false},
        ClockCase{"no_date", [](Script&, std::int64_t) {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The cursor never passes a change the system did not take ------------

enum class Fault { kBegin, kCommit, kAdd };

// One fault in one kind of reply. The two kinds start differently: a delta from a sync time that
// is set, a whole list from one that a failed count check put back to 0.
struct UnappliedCase {
  const char* name;
  bool delta;  // a delta on a synchronised worker, else a whole list after a drift
  Fault fault;
  bool resetsNext;  // the retry starts from a new session
};

class UnappliedChangeTest : public SyncWorkerTest, public ::testing::WithParamInterface<UnappliedCase> {};

// Every reply swaps 203.0.113.7 for 203.0.113.9, so the count matches whether
// or not the swap took place: only the engine's failures tell.
TEST_P(UnappliedChangeTest, KeepsTheCursorAndTheRetryAppliesTheChange) {
  const UnappliedCase& c = GetParam();
  // Two addresses are held in both kinds. An expected count of 2 matches and sets the sync time, 3
  // does not and leaves it at 0.
  auto worker = WorkerAfterCycles(Document("203.0.113.7,203.0.113.8", 2, c.delta ? 2 : 3));
  const std::int64_t before = worker->LastSyncTime();
  ASSERT_EQ(before != 0, c.delta);
  // The same swap in two forms: the delta names the removal, while the whole list merely leaves .7
  // out.
  const auto swap = [&] {
    return c.delta ? Document("203.0.113.9", 2, 2, "203.0.113.7") : Document("203.0.113.8,203.0.113.9", 2, 2);
  };

  switch (c.fault) {
    case Fault::kBegin: filter->failEveryBegin = true; break;
    case Fault::kCommit: filter->failEveryCommit = true; break;
    case Fault::kAdd: filter->failAddOnLayer = platform::kLayerAleAuthRecvAcceptV4; break;
  }
  Queue(swap());
  worker->RunCycle();
  EXPECT_EQ(worker->LastSyncTime(), before) << "the cursor does not pass the unapplied change";
  // This shows that the count check alone would have let the sync time move on. A delta server
  // would then not send the swap again.
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 2) << "the count matches all the same";

  // With the faults gone, the next cycle gets the same change once more.
  filter->failEveryBegin = filter->failEveryCommit = false;
  filter->failAddOnLayer.reset();
  const auto closes = filter->CountCalls(FakeCall::kCloseSession);
  Queue(swap());
  worker->RunCycle();
  EXPECT_TRUE(LastRequestAskedFor(before)) << LastBlockListBody();
  // Counted as a difference, because the first cycle of each worker has already closed one
  // session.
  EXPECT_EQ(filter->CountCalls(FakeCall::kCloseSession) - closes, c.resetsNext ? 1u : 0u);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 0);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.9"), 2) << "a half pair is completed";
  EXPECT_NE(worker->LastSyncTime(), 0);
  // Equality is allowed, as both cycles may fall within the same second.
  EXPECT_GE(worker->LastSyncTime(), before);
}

INSTANTIATE_TEST_SUITE_P(Worker, UnappliedChangeTest,
                         ::testing::Values(UnappliedCase{"delta_begin", true, Fault::kBegin, false},
                                           UnappliedCase{"delta_commit", true, Fault::kCommit, false},
                                           UnappliedCase{"delta_add", true, Fault::kAdd, false},
                                           UnappliedCase{"full_begin", false, Fault::kBegin, true},
                                           UnappliedCase{"full_commit", false, Fault::kCommit, true},
                                           UnappliedCase{"full_add", false, Fault::kAdd, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A list the system refuses for lack of memory costs nothing already held:
// no new session for it, one line, and the list is asked for again.
TEST_F(SyncWorkerTest, AListThatDoesNotFitKeepsWhatIsHeldAndSaysSoOnce) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7,203.0.113.8", 2, 2));
  ASSERT_NE(worker->LastSyncTime(), 0);
  std::string more;
  for (int i = 0; i < 6000; ++i) more += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",";
  const std::string whole = more + "203.0.113.7,203.0.113.8";
  filter->failEveryCommit = true;
  filter->failureCode = platform::kNotEnoughMemory;
  const auto closes = filter->CountCalls(FakeCall::kCloseSession);
  Queue(Document(more, 6002, 6002));
  worker->RunCycle();
  for (int i = 0; i < 5; ++i) {
    Queue(Document(whole, 6002, 6002));
    worker->RunCycle();
    EXPECT_TRUE(LastRequestAskedFor(0));
    EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2) << "held throughout";
    EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 2);
  }
  EXPECT_EQ(filter->CountCalls(FakeCall::kCloseSession), closes) << "no new session for a list that does not fit";
  EXPECT_EQ(CountMessages("the list does not fit: 2 of 6002 held"), 1u);
  EXPECT_EQ(CountMessages("Sync error: transaction commit failed"), 0u) << "a line every cycle besides the one";

  filter->failEveryCommit = false;
  Queue(Document(whole, 6002, 6002));
  worker->RunCycle();
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 6002);
  EXPECT_NE(worker->LastSyncTime(), 0);
}

// A kill during a whole-list apply (out of memory, as a rule) leaves its
// mark: the next start keeps to the stored list for a while instead of
// asking for the same list at once, longer with each end in a row.
struct EndedApplyCase {
  const char* name;
  const char* mark;  // what the killed run left; empty: none
  int deferred;      // cycles without a block-list request
  const char* line;
};

class EndedApplyTest : public SyncWorkerTest, public ::testing::WithParamInterface<EndedApplyCase> {};

TEST_P(EndedApplyTest, DefersTheWholeListAndKeepsTheStoredList) {
  { auto first = WorkerAfterCycles(Document("203.0.113.7", 1, 1)); }
  const auto mark = dir / "tw_apply.mark";
  ASSERT_FALSE(std::filesystem::exists(mark)) << "an apply that ended leaves no mark";
  if (*GetParam().mark != 0) {
    ASSERT_EQ(platform::WriteStoredFile(mark, GetParam().mark), platform::kSuccess);
  }
  const std::size_t requests = script.blockListBodies.size();
  auto worker = MakeWorker();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2) << "the stored list protects";
  for (int i = 0; i < GetParam().deferred; ++i) worker->RunCycle();
  EXPECT_EQ(script.blockListBodies.size(), requests);
  Queue(Document("203.0.113.7,203.0.113.9", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(script.blockListBodies.size(), requests + 1);
  EXPECT_TRUE(LastRequestAskedFor(0));
  EXPECT_NE(worker->LastSyncTime(), 0);
  EXPECT_FALSE(std::filesystem::exists(mark));
  const auto messages = Messages();
  const bool said = std::find(messages.begin(), messages.end(), GetParam().line) != messages.end();
  EXPECT_EQ(said, *GetParam().line != 0) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Worker, EndedApplyTest,
    ::testing::Values(
        EndedApplyCase{"none", "", 0, ""},
        EndedApplyCase{"first_end", "0", 2, "Whole list deferred 2 cycles: its apply ended unexpectedly (1 in a row)"},
        EndedApplyCase{"third_end", "2", 8, "Whole list deferred 8 cycles: its apply ended unexpectedly (3 in a row)"},
        EndedApplyCase{"many_ends", "40", 12,
                       "Whole list deferred 12 cycles: its apply ended unexpectedly (41 in a row)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Healing under a running worker ------------------------------------------

TEST_F(SyncWorkerTest, AGoneSessionIsRebuiltAtOnceAndTheWholeListAskedFor) {
  // Two addresses on two layers are the 4 filters that the log line reports as restored.
  auto worker = WorkerAfterCycles(Document("203.0.113.7,2001:db8::7", 2, 2));
  ASSERT_NE(worker->LastSyncTime(), 0);
  // The held filters go with the session. The worker's own table still knows the addresses, and
  // that is all it needs to restore them.
  filter->KillSession();
  server.reset();  // the server is away as well: protection comes back all the same
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::7"), 2);
  EXPECT_EQ(worker->LastSyncTime(), 0) << "the next reply is the whole list";
  // Only this message is counted: the closed server adds an unreachable line of its own to the
  // same log.
  EXPECT_EQ(CountMessages("Filter session lost (0x80320010) with 2 addresses; new session, filters restored: 4 of 4"),
            1u);
}

TEST_F(SyncWorkerTest, FiltersLostFromOutsideAreBackWithinOneCycle) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7,203.0.113.8", 2, 2));
  const auto synced = worker->LastSyncTime();
  // Both filters of one address go, and the system reports it, so an ordinary cycle notices. The
  // log line gives 2 filters and 1 address.
  filter->LoseFilters(filter->HeldIdsFor(u"203.0.113.7"), true);
  // The key request is refused, so the sync phase applies nothing. Blocked layers after this cycle
  // can only come from healing.
  script.keyStatus = 503;  // healing needs no reply
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  // Unlike a lost session, a repaired loss of single filters does not ask for the whole list
  // again.
  EXPECT_EQ(worker->LastSyncTime(), synced);
  script.keyStatus = 200;
  Queue(Document("", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Filters lost: 2, addresses: 1; restored: 2",
                                                  "Server unreachable: status 503", "Server reachable again"}));

  // A loss the system did not report is found by the thorough check.
  filter->LoseFilters(filter->HeldIdsFor(u"203.0.113.8"), false);
  const int thoroughBefore = filter->thoroughChecks;
  // This many consecutive cycles contain exactly one thorough check, wherever in the count the
  // loop begins. The empty deltas keep the count check matching at 2 meanwhile.
  for (std::uint64_t i = 0; i < SyncWorker::kThoroughCheckCycles; ++i) {
    Queue(Document("", 2, 2));
    worker->RunCycle();
  }
  EXPECT_EQ(filter->thoroughChecks - thoroughBefore, 1);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 2);
  EXPECT_EQ(CountMessages("Filters lost: "), 2u);
}

// ---- The way home ------------------------------------------------------------

TEST_F(SyncWorkerTest, TheHostsOwnAddressesAndTheAllowListAreNeverBlockedAndNoLookupExemptsAnything) {
  hostNetwork = {{"192.0.2.53"}, {"192.0.2.254", "fe80::1"}};
  WriteSettings(R"({"neverBlock": ["198.51.100.9", "2001:DB8::9"]})");
  // 192.0.2.10 stands for what the server's name might resolve to: no
  // lookup decides what is blocked.
  auto worker = WorkerAfterCycles(Document(
      "127.0.0.1,::1,0.0.0.0,::ffff:127.0.0.1,192.0.2.53,192.0.2.254,224.0.0.1,198.51.100.9,2001:db8::9,203.0.113.7,"
      "192.0.2.10",
      11, 11));
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 2);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"192.0.2.10"), 2);
  EXPECT_EQ(filter->held.size(), 4u);
  EXPECT_NE(worker->LastSyncTime(), 0) << "never-blocked texts count as rejected: the check matches";
  EXPECT_FALSE(std::filesystem::exists(LogFile()));

  // A held address the administrator allows later is unblocked.
  WriteSettings(R"({"neverBlock": ["203.0.113.7"]})");
  Queue(Document("", 11, 11));
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 0);
  EXPECT_NE(worker->LastSyncTime(), 0);
}

// An exemption that ends is undone in the cycle it ends, from what is held:
// the next request is still a delta.
struct EndedCase {
  const char* name;
  const char* settingsBefore;
  platform::HostNetwork hostBefore;
};

class EndedExemptionTest : public SyncWorkerTest, public ::testing::WithParamInterface<EndedCase> {};

TEST_P(EndedExemptionTest, BlocksTheListedAddressAgainInTheSameCycle) {
  hostNetwork = GetParam().hostBefore;
  auto worker = WorkerAfterCycles(GetParam().settingsBefore, Document("203.0.113.7,203.0.113.8", 2, 2), 1);
  ASSERT_EQ(filter->BlockedLayers(u"203.0.113.7"), 0);
  const auto synced = worker->LastSyncTime();
  ASSERT_NE(synced, 0);

  hostNetwork = {};
  WriteSettings("{}");
  Queue(Document("", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_TRUE(LastRequestAskedFor(synced)) << "decided from what is held, no whole list";
  EXPECT_NE(worker->LastSyncTime(), 0) << "the count matches with the address held again";
  EXPECT_EQ(worker->Engine().RejectedTextCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Worker, EndedExemptionTest,
                         ::testing::Values(EndedCase{"never_block", R"({"neverBlock": ["203.0.113.7"]})", {}},
                                           EndedCase{"resolver", "{}", {{"203.0.113.7"}, {}}},
                                           EndedCase{"gateway", "{}", {{}, {"203.0.113.7"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncWorkerTest, ABadAllowListEntryIsSkippedWithOneLinePerChangeAndTheSyncGoesOn) {
  const char* settings = R"({"neverBlock": ["192.0.2.1", "192.0.2.0/24"]})";
  auto worker = WorkerAfterCycles(settings, Document("192.0.2.1,203.0.113.7", 2, 2), 1);
  EXPECT_EQ(filter->BlockedLayers(u"192.0.2.1"), 0) << "the good entry is in force";
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_NE(worker->LastSyncTime(), 0);
  for (int i = 0; i < 3; ++i) {
    Queue(Document("", 2, 2));
    worker->RunCycle();
  }
  WriteSettings(R"({"neverBlock": "192.0.2.1"})");
  Queue(Document("", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"192.0.2.1"), 2) << "a member that is no list exempts nothing";
  EXPECT_EQ(Messages(), (std::vector<std::string>{"neverBlock entries skipped (no IP address): 192.0.2.0/24",
                                                  "neverBlock entries skipped (no IP address): \"192.0.2.1\""}));
}

// What stands at the settings file's name and is no plain file of a sane
// size is never read: one line while it stays, the settings last read in
// force meanwhile, and the file read again once it is plain.
struct RefusedSettingsCase {
  const char* name;
  std::function<void(const std::filesystem::path& dir)> plant;
  const char* line;
};

class RefusedSettingsTest : public SyncWorkerTest, public ::testing::WithParamInterface<RefusedSettingsCase> {};

TEST_P(RefusedSettingsTest, IsOneLineAndTheLastSettingsStay) {
  auto worker = WorkerAfterCycles(R"({"neverBlock": ["192.0.2.1"]})", Document("192.0.2.1,203.0.113.7", 2, 2), 1);
  ASSERT_EQ(filter->BlockedLayers(u"192.0.2.1"), 0);
  std::filesystem::remove(dir / "tw_sync.json");
  GetParam().plant(dir / "");
  for (int i = 0; i < 3; ++i) {
    Queue(Document("", 2, 2));
    worker->RunCycle();
  }
  EXPECT_EQ(filter->BlockedLayers(u"192.0.2.1"), 0) << "the settings last read stay in force";
  std::filesystem::remove(dir / "tw_sync.json");
  WriteSettings("{}");
  Queue(Document("", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"192.0.2.1"), 2) << "a plain file is read again";
  EXPECT_EQ(Messages(), (std::vector<std::string>{GetParam().line}));
}

INSTANTIATE_TEST_SUITE_P(Worker, RefusedSettingsTest,
                         ::testing::Values(RefusedSettingsCase{"link",
                                                               [](const std::filesystem::path& d) {
                                                                 std::ofstream(d / "elsewhere.json") << "{}";
                                                                 std::filesystem::create_symlink(d / "elsewhere.json",
                                                                                                 d / "tw_sync.json");
                                                               },
                                                               "Settings file not read: a link or a special file"},
                                           RefusedSettingsCase{"folder",
                                                               [](const std::filesystem::path& d) {
                                                                 std::filesystem::create_directory(d / "tw_sync.json");
                                                               },
                                                               "Settings file not read: a link or a special file"},
                                           RefusedSettingsCase{"over_a_mebibyte",
                                                               [](const std::filesystem::path& d) {
                                                                 std::ofstream(d / "tw_sync.json")
                                                                     << "{\"stats\": false, \"pad\": \""
                                                                     << std::string(1024 * 1024, 'x') << "\"}";
                                                               },
                                                               "Settings file not read: larger than 1 MiB"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- State lines: each once for a state that lasts ten cycles ----------------

TEST_F(SyncWorkerTest, AServerThatRefusesIsLoggedOnceAndItsReturnOnce) {
  // The worker starts with a good cycle, which logs nothing. Ten refusals then give one line and
  // ten good replies another.
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  script.keyStatus = 503;
  for (int i = 0; i < 10; ++i) worker->RunCycle();
  script.keyStatus = 200;
  for (int i = 0; i < 10; ++i) {
    Queue(Document("", 1, 1));
    worker->RunCycle();
  }
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Server unreachable: status 503", "Server reachable again"}));
}

TEST_F(SyncWorkerTest, ARefusedTlsChainIsLoggedOnce) {
  test::LocalHttpsServer expired(test::ServerCert::Expired);
  expired.Start();
  // Overwrites the fixture's address before the worker is made. The server presents an expired
  // certificate, so the connection fails in the handshake and no request is answered.
  address = expired.BaseAddress();
  auto worker = MakeWorker();
  for (int i = 0; i < 10; ++i) worker->RunCycle();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Server unreachable: TLS"}));
}

TEST_F(SyncWorkerTest, ARefusedInstallerIsLoggedOncePerOfferedVersion) {
  // This pattern matches line breaks too, which a dot would not. The second version offered ends
  // in one.
  server->Server().Get("/[\\s\\S]*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("installer bytes", "application/octet-stream");
  });
  // trustInstallers keeps its default of false, so the signature check refuses what is downloaded.
  script.versionReply = "9.9.9";
  script.keyStatus = 503;  // one line of its own, once
  auto worker = MakeWorker();
  for (int i = 0; i < 10; ++i) worker->RunCycle();
  {
    std::lock_guard lock(script.mutex);
    script.versionReply = "9.9.10\n";
  }
  for (int i = 0; i < 10; ++i) worker->RunCycle();
  // The installer line comes first because the update phase runs before the sync phase. The line
  // break in the second version is logged as "?", so the server's text cannot start a log line of
  // its own.
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Installer 9.9.9 refused: signature check", "Server unreachable: status 503",
                                      "Installer 9.9.10? refused: signature check"}));
  EXPECT_TRUE(launcher->starts.empty());
}

TEST_F(SyncWorkerTest, ASessionLostEveryCycleIsLoggedOnce) {
  auto worker = WorkerAfterCycles(Document("203.0.113.7", 1, 1));
  for (int i = 0; i < 10; ++i) {
    // Each cycle finds its session gone, restores the filter and sets the sync time back to 0. The
    // whole list is therefore queued each time.
    filter->KillSession();
    Queue(Document("203.0.113.7", 1, 1));
    worker->RunCycle();
    EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  }
  EXPECT_EQ(CountMessages("Filter session lost"), 1u);
  EXPECT_EQ(Messages().size(), 1u);
}

// ---- The last good list across a restart -------------------------------------

TEST_F(SyncWorkerTest, TheLastGoodListProtectsAtStartWithTheServerAway) {
  // Declared outside the block because the path is still needed after the first worker is gone.
  std::filesystem::path stored;
  {
    // The good cycle stores its list, and the end of the block destroys the worker and with it the
    // session. Blocks seen later must come from the second worker.
    auto first = WorkerAfterCycles(Document("203.0.113.7,2001:db8::7,bad", 3, 3));
    ASSERT_NE(first->LastSyncTime(), 0);
    stored = first->StoredListPath();
  }
  ASSERT_TRUE(std::filesystem::exists(stored));
  EXPECT_EQ(std::filesystem::status(stored).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_FALSE(filter->sessionOpen) << "the first worker's session ended with it";

  script.keyStatus = 503;  // the server is away
  auto second = MakeWorker();
  // No cycle has run yet, so these filters come from the stored file. They are applied while the
  // worker is constructed.
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2) << "protected before the first request";
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::7"), 2);
  EXPECT_EQ(script.keyRequests, 1);  // the first worker's only
  second->RunCycle();
  EXPECT_EQ(second->Engine().ActiveFilterCount(), 2);

  // The first answer is the whole list, applied as the difference.
  script.keyStatus = 200;
  const auto closes = filter->CountCalls(FakeCall::kCloseSession);
  Queue(Document("203.0.113.7,198.51.100.1,bad", 3, 3));
  second->RunCycle();
  // The stored list does not bring a sync time with it: the new worker asks from 0 and gets the
  // whole list.
  EXPECT_TRUE(LastRequestAskedFor(0));
  // Filters are already held, so the list is applied as a difference. The worker resets its
  // session only when it holds nothing.
  EXPECT_EQ(filter->CountCalls(FakeCall::kCloseSession), closes) << "no reset: 203.0.113.7 stays blocked";
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::7"), 0);
  EXPECT_EQ(filter->BlockedLayers(u"198.51.100.1"), 2);
  EXPECT_NE(second->LastSyncTime(), 0);
  const auto messages = Messages();
  // The file was written in a cycle that also had the text "bad". Only the two addresses count as
  // applied.
  EXPECT_EQ(messages.front(), "Stored list applied: 2 addresses");
}

// A session that opens only after start: the stored list is applied in the
// cycle that opens it, with the server still away.
TEST_F(SyncWorkerTest, TheStoredListIsAppliedWhenTheSessionOpensOnlyAfterStart) {
  {
    auto first = WorkerAfterCycles(Document("203.0.113.7,2001:db8::7", 2, 2));
    ASSERT_NE(first->LastSyncTime(), 0);
  }
  script.keyStatus = 503;  // the server is away
  filter->failOpen = 5;
  auto second = MakeWorker();
  second->RunCycle();
  ASSERT_FALSE(filter->sessionOpen);
  EXPECT_EQ(CountMessages("Stored list applied"), 0u);

  filter->failOpen = 0;
  second->RunCycle();
  ASSERT_TRUE(filter->sessionOpen);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2) << "the stored list was not applied when the session opened";
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::7"), 2);
  EXPECT_EQ(CountMessages("Stored list applied: 2 addresses"), 1u);
}

TEST_F(SyncWorkerTest, ADamagedOrLinkedStoredListIsIgnoredWithOneLine) {
  { auto first = WorkerAfterCycles(Document("203.0.113.7", 1, 1)); }
  const auto stored = dir / "tw_list.dat";
  std::string content = test::ReadWholeFile(stored);
  ASSERT_FALSE(content.empty());
  // Turns the last character from '7' into '6', which still reads as an address. Only the file's
  // own check can tell.
  content.back() ^= 0x01;  // one bit of the texts
  std::filesystem::remove(stored);
  std::ofstream(stored, std::ios::binary) << content;
  {
    auto second = MakeWorker();
    EXPECT_EQ(second->Engine().ActiveFilterCount(), 0);
  }
  // A link at the name is not read through, even to a good list.
  const auto good = dir / "elsewhere.dat";
  // Flipping the same bit again restores the good content. The file behind the link is valid, so
  // the refusal can only be due to the link.
  content.back() ^= 0x01;
  std::ofstream(good, std::ios::binary) << content;
  std::filesystem::remove(stored);
  std::filesystem::create_symlink(good, stored);
  {
    auto third = MakeWorker();
    EXPECT_EQ(third->Engine().ActiveFilterCount(), 0);
  }
  // Both starts give the same line, and neither keeps the worker from being constructed.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Stored list damaged or unreadable; ignored",
                                                  "Stored list damaged or unreadable; ignored"}));
}

TEST_F(SyncWorkerTest, AStartRemovesWhatAKilledWriteOfTheStoredListLeftAndFollowsChangesInItsJournal) {
  // A base large enough that one more address is a journal record, not a new base.
  std::string list;
  for (int i = 1; i <= 40; ++i) list += (i > 1 ? ",198.51.100." : "198.51.100.") + std::to_string(i);
  {
    auto first = WorkerAfterCycles(Document(list, 40, 40));
    ASSERT_NE(first->LastSyncTime(), 0);
  }
  const auto leftover = dir / ".tw_list.dat.Ab12Cd";
  std::ofstream(leftover) << "198.51.100.1,2";
  const std::string base = test::ReadWholeFile(dir / "tw_list.dat");
  auto second = MakeWorker();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(second->Engine().ActiveFilterCount(), 40);
  // The whole list after the start adds one address: a journal record, the
  // base as it was.
  Queue(Document(list + ",203.0.113.9", 41, 41));
  second->RunCycle();
  ASSERT_EQ(second->Engine().ActiveFilterCount(), 41);
  EXPECT_EQ(test::ReadWholeFile(dir / "tw_list.dat"), base);
  EXPECT_NE(test::ReadWholeFile(dir / "tw_list.jnl").find("203.0.113.9+"), std::string::npos);
  second.reset();
  script.keyStatus = 503;
  auto third = MakeWorker();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.9"), 2);
  EXPECT_EQ(third->Engine().ActiveFilterCount(), 41);
}

// The reference server as the vendor's would run: the good certificate, no
// admin interface.
refserver::RefServerOptions StrictServerOptions() {
  refserver::RefServerOptions options;
  options.certFile = test::TestTlsMaterial().CertFile(test::ServerCert::Good).string();
  options.keyFile = test::TestTlsMaterial().serverKey.string();
  options.admin = false;
  return options;
}

// A worker's environment against that server: the recording filter, the
// real files, installers refused and never started.
WorkerEnvironment StrictServerWorker(const test::TempDir& dir, const refserver::RefServer& server,
                                     std::shared_ptr<FakePacketFilterState> filter) {
  WorkerEnvironment env;
  env.programDirectory = dir.Path();
  env.serverAddress = "https://localhost:" + std::to_string(server.ApiPort());
  env.period = std::chrono::milliseconds(1);
  env.packetFilter = std::make_unique<FakePacketFilter>(std::move(filter));
  env.update.files = platform::MakeSystemFileSystem();
  env.update.trust = std::make_unique<test::FakeTrustCheck>(false);
  env.update.launcher = std::make_unique<test::RecordingLauncher>();
  return env;
}

// A clock two hours ahead against a server that re-sends nothing: the
// server's Date caps the cursor, so no change made meanwhile is lost.
TEST(SyncWorkerStrictServer, AClockTwoHoursAheadLosesNoChange) {
  test::TrustTestCa();
  refserver::ServerState state(refserver::StateSettings{0, 60});
  state.AddAddresses({"203.0.113.7", "203.0.113.8"});
  refserver::RefServer server(state, StrictServerOptions());

  test::TempDir dir{"tw-worker-clock"};
  auto filter = std::make_shared<FakePacketFilterState>();
  WorkerEnvironment env = StrictServerWorker(dir, server, filter);
  env.clock = [] { return Now() + 2 * 3600; };
  SyncWorker worker(std::move(env));

  worker.RunCycle();
  ASSERT_NE(worker.LastSyncTime(), 0);
  // The wait below depends on it: a cursor from the local clock would wait
  // two hours.
  ASSERT_LT(worker.LastSyncTime(), Now()) << "the server's time, not the local clock's";
  // Changes in the next second, after the server's Date of the last reply.
  const auto synced = worker.LastSyncTime();
  while (Now() <= synced + 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  state.AddAddresses({"192.0.2.44"});
  state.RemoveAddresses({"203.0.113.7"});
  worker.RunCycle();
  EXPECT_NE(worker.LastSyncTime(), 0);
  EXPECT_EQ(filter->BlockedLayers(u"192.0.2.44"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 0);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 2);
  const nlohmann::json summary = state.Summary();
  std::int64_t full = 0;
  for (const auto& client : summary.at("clients")) full += client.value("fullListRequests", 0);
  EXPECT_EQ(full, 1) << "the change came as a delta";
}

// Texts that are no address stay counted: with a server that re-sends no
// change, every cycle after the first is a delta, while addresses and more
// such texts come and go.
TEST(SyncWorkerStrictServer, TextsThatAreNoAddressKeepDeltaCycles) {
  test::TrustTestCa();
  // Atomic because the server's threads read it through the state's clock. It is declared before
  // the state, which keeps a reference to it.
  std::atomic<std::int64_t> offset{-100};  // the seed is older than any cursor
  refserver::ServerState state(refserver::StateSettings{0, 60}, [&] {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + offset.load();
  });
  // Five texts: three addresses and two that are no address. The two spellings of 2001:db8::7 are
  // separate texts for the server, and the worker counts them separately as well.
  state.AddAddresses({"203.0.113.7", "198.51.100.0/24", "2001:db8::7", "host.example", "2001:DB8::7"});
  offset = 0;
  refserver::RefServer server(state, StrictServerOptions());

  test::TempDir dir{"tw-worker-strict"};
  auto filter = std::make_shared<FakePacketFilterState>();
  WorkerEnvironment env = StrictServerWorker(dir, server, filter);
  SyncWorker worker(std::move(env));

  const auto fullRequests = [&] {
    const nlohmann::json summary = state.Summary();
    std::int64_t n = 0;
    for (const auto& client : summary.at("clients")) n += client.value("fullListRequests", 0);
    return n;
  };
  // The start gives 3 held + 2 rejected = 5. Cycle 4 adds one of each for 4 + 3 = 7, and cycle 7
  // removes one of each for 3 + 2 = 5.
  for (int cycle = 1; cycle <= 10; ++cycle) {
    if (cycle == 4) state.AddAddresses({"192.0.2.44", "192.0.2.0/28"});
    if (cycle == 7) state.RemoveAddresses({"host.example", "203.0.113.7"});
    worker.RunCycle();
    EXPECT_NE(worker.LastSyncTime(), 0) << "cycle " << cycle;
    // Checked in each cycle, so a failure names the first one that fell back to the whole list.
    EXPECT_EQ(fullRequests(), 1) << "cycle " << cycle;
  }
  EXPECT_EQ(worker.Engine().ActiveFilterCount(), 3);  // 2001:db8::7, 2001:DB8::7, 192.0.2.44
  EXPECT_EQ(worker.Engine().RejectedTextCount(), 2);  // 198.51.100.0/24, 192.0.2.0/28
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 0);
  EXPECT_EQ(filter->BlockedLayers(u"192.0.2.44"), 2);
  EXPECT_FALSE(std::filesystem::exists(dir / "tarnwall.log"));
}

TEST_F(SyncWorkerTest, RunStopsAtTheTopOfTheNextCycle) {
  auto worker = MakeWorker();
  // The flag is already false when Run begins. It has to be read before the first cycle, or a key
  // request would be counted.
  std::atomic<bool> running{false};
  worker->Run(running);  // returns at once: no cycle runs
  EXPECT_EQ(script.keyRequests, 0);
}

}  // namespace
}  // namespace tarnwall
