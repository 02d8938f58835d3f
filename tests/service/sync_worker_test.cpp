// The synchronisation worker against a scripted API server on loopback (real
// TLS, real client, real payload encryption) and a recording packet filter.
#include "service/SyncWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "net/WireNames.h"
#include "tests/support/TempDir.h"
#include "tests/support/FakePacketFilter.h"
#include "tests/support/SelfUpdateDoubles.h"
#include "tests/support/TlsFixture.h"
#include "tools/reference-server/PayloadCipher.h"

namespace tarnwall {
namespace {

using testing::FakeCall;
using testing::FakePacketFilter;
using testing::FakePacketFilterState;

const std::string kKey = "0123456789abcdef0123456789abcdef";

// What the scripted server answers; every request is recorded.
struct Script {
  std::mutex mutex;
  std::string keyReply = R"({"psk":")" + kKey + R"("})";
  int keyStatus = 200;
  std::optional<std::string> versionReply;  // none: 404
  std::optional<std::string> rawBlockList;  // sent as it is, instead of a document
  std::deque<nlohmann::json> documents;  // one per block-list request; empty: 404
  std::vector<std::string> blockListBodies;
  int keyRequests = 0;
};

nlohmann::json Document(const std::string& add, int total, int expected, const std::string& remove = "") {
  nlohmann::json doc = nlohmann::json::object();
  doc[wire::AddListMember()] = add;
  doc[wire::RemoveListMember()] = remove;
  doc[wire::TotalMember()] = total;
  doc[wire::ExpectedCountMember()] = expected;
  return doc;
}

std::int64_t Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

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
      res.status = script.keyStatus;
      res.set_content(script.keyReply, "application/json");
    });
    s.Post(wire::BlockListPath(), [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(script.mutex);
      script.blockListBodies.push_back(req.body);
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

  std::unique_ptr<SyncWorker> MakeWorker() {
    WorkerEnvironment env;
    env.programDirectory = dir.Path();
    env.serverAddress = address;
    env.period = std::chrono::milliseconds(1);
    env.packetFilter = std::make_unique<FakePacketFilter>(filter);
    env.update.files = platform::MakeSystemFileSystem();
    auto launcherDouble = std::make_unique<testing::RecordingLauncher>();
    launcher = launcherDouble.get();
    env.update.trust = std::make_unique<testing::FakeTrustCheck>(trustInstallers);
    env.update.launcher = std::move(launcherDouble);
    return std::make_unique<SyncWorker>(std::move(env));
  }

  void Queue(nlohmann::json doc) {
    std::lock_guard lock(script.mutex);
    script.documents.push_back(std::move(doc));
  }

  std::string LastBlockListBody() {
    std::lock_guard lock(script.mutex);
    return script.blockListBodies.empty() ? "" : script.blockListBodies.back();
  }

  void WriteSettings(const std::string& text) { std::ofstream(dir / "tw_sync.json") << text; }
  std::filesystem::path LogFile() const { return dir / "tarnwall.log"; }

  test::TempDir dir{"tw-worker"};
  std::shared_ptr<FakePacketFilterState> filter = std::make_shared<FakePacketFilterState>();
  Script script;
  std::unique_ptr<test::LocalHttpsServer> server;
  std::string address;
  bool trustInstallers = false;
  testing::RecordingLauncher* launcher = nullptr;  // owned by the worker
};

TEST_F(SyncWorkerTest, FirstCycleAsksForEverythingAndResetsBeforeAdding) {
  auto worker = MakeWorker();
  EXPECT_TRUE(filter->sessionOpen) << "the engine opens at start-up";
  Queue(Document("203.0.113.7,2001:db8::1", 2, 2));

  const auto before = Now();
  worker->RunCycle();

  EXPECT_EQ(LastBlockListBody().rfind(std::string(wire::LastSyncPrefix()) + "0&", 0), 0u) << LastBlockListBody();
  // Reset: the start-up session is closed and a new one opened before any add.
  std::vector<FakeCall> order;
  for (const auto& c : filter->calls) {
    if (c.call == FakeCall::kOpenSession || c.call == FakeCall::kCloseSession || c.call == FakeCall::kAddFilter) {
      if (order.empty() || order.back() != c.call) order.push_back(c.call);
    }
  }
  EXPECT_EQ(order, (std::vector<FakeCall>{FakeCall::kOpenSession, FakeCall::kCloseSession, FakeCall::kOpenSession,
                                          FakeCall::kAddFilter}));
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::1"), 2);
  EXPECT_GE(worker->LastSyncTime(), before);
  EXPECT_LE(worker->LastSyncTime(), Now());
  EXPECT_FALSE(std::filesystem::exists(LogFile())) << "a good cycle logs nothing";
}

TEST_F(SyncWorkerTest, DeltaCycleSendsTheLastSyncTimeAndAppliesBothLists) {
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7,203.0.113.8", 2, 2));
  worker->RunCycle();
  const auto synced = worker->LastSyncTime();
  ASSERT_NE(synced, 0);

  Queue(Document("2001:db8::5", 2, 2, "203.0.113.7"));
  worker->RunCycle();
  EXPECT_EQ(LastBlockListBody().rfind(std::string(wire::LastSyncPrefix()) + std::to_string(synced) + "&", 0), 0u);
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.7"), 0) << "removal unblocks both directions";
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 2);
  EXPECT_EQ(filter->BlockedLayers(u"2001:db8::5"), 2);
  EXPECT_NE(worker->LastSyncTime(), 0);
  EXPECT_EQ(filter->CountCalls(FakeCall::kCloseSession), 1u) << "only the first cycle resets";
}

TEST_F(SyncWorkerTest, RejectedTextCountedInTheExpectedCountStillMatches) {
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7,not-an-address", 2, 2));
  worker->RunCycle();
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 1);
  EXPECT_NE(worker->LastSyncTime(), 0);
}

TEST_F(SyncWorkerTest, CountDriftRebuildsEverythingInTheNextCycle) {
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7,203.0.113.8", 2, 3));
  worker->RunCycle();
  EXPECT_EQ(worker->LastSyncTime(), 0) << "more expected than held";

  const auto closesBefore = filter->CountCalls(FakeCall::kCloseSession);
  Queue(Document("203.0.113.7,203.0.113.8,203.0.113.9", 3, 3));
  worker->RunCycle();
  EXPECT_EQ(LastBlockListBody().rfind(std::string(wire::LastSyncPrefix()) + "0&", 0), 0u);
  EXPECT_EQ(filter->CountCalls(FakeCall::kCloseSession), closesBefore + 1) << "the engine was reset";
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 3);
  EXPECT_NE(worker->LastSyncTime(), 0);
}

TEST_F(SyncWorkerTest, UnreachableServerChangesNothingForManyCycles) {
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  const auto synced = worker->LastSyncTime();
  const auto held = filter->held.size();
  const auto calls = filter->calls.size();

  server.reset();  // the port closes: no response at all
  for (int i = 0; i < 5; ++i) worker->RunCycle();
  EXPECT_EQ(worker->LastSyncTime(), synced);
  EXPECT_EQ(filter->held.size(), held);
  EXPECT_EQ(filter->calls.size(), calls);
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
}

TEST_F(SyncWorkerTest, RefusedRequestsEndThePhaseQuietly) {
  auto worker = MakeWorker();
  script.keyStatus = 500;
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  EXPECT_TRUE(script.blockListBodies.empty()) << "no block list without a key reply";

  script.keyStatus = 200;
  script.documents.clear();  // block list answered 404
  worker->RunCycle();
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 0);
  EXPECT_EQ(worker->LastSyncTime(), 0);
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
}

TEST_F(SyncWorkerTest, SummaryLineByteForByte) {
  WriteSettings(R"({"stats": true, "unknown": [1, 2]})");
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7,2001:db8::1,bad", 3, 3));
  worker->RunCycle();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "Filters: 2 - Total: 3 - Usable: 2");
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  EXPECT_EQ(lines[0].substr(20, 12), "] tarnwall: ");
}

TEST_F(SyncWorkerTest, SummaryPrintsTheUsableCountAsUnsigned32Bits) {
  WriteSettings(R"({"stats": true})");
  auto worker = MakeWorker();
  Queue(Document("bad", 0, 0));
  worker->RunCycle();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "Filters: 0 - Total: 0 - Usable: 4294967295");
}

TEST_F(SyncWorkerTest, NoSettingsFileMeansNoSummary) {
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  EXPECT_NE(worker->LastSyncTime(), 0);
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
}

TEST_F(SyncWorkerTest, SummaryMemberOfTheWrongTypeStopsEveryCycleAtTheSettings) {
  WriteSettings(R"({"stats": "yes"})");
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  worker->RunCycle();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(Message(line).rfind("Sync error: [json.exception.type_error.302]", 0), 0u) << line;
  }
  EXPECT_EQ(script.keyRequests, 0) << "the phase ends before the key request";
}

TEST_F(SyncWorkerTest, SettingsDeletedAfterAGoodReadStayInForce) {
  WriteSettings(R"({"stats": true})");
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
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

TEST_P(SettingsDocumentTest, DecidesTheSummaryOrRaises) {
  WriteSettings(GetParam().text);
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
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

INSTANTIATE_TEST_SUITE_P(Worker, SettingsDocumentTest,
                         ::testing::Values(SettingsCase{"on", R"({"stats":true})", true, false},
                                           SettingsCase{"off", R"({"stats":false})", false, false},
                                           SettingsCase{"absent", R"({"other":1})", false, false},
                                           SettingsCase{"empty_object", "{}", false, false},
                                           SettingsCase{"empty_array", "[]", false, false},
                                           SettingsCase{"null", "null", false, false},
                                           SettingsCase{"array", "[true]", false, true},
                                           SettingsCase{"string", R"("stats")", false, true},
                                           SettingsCase{"number", "1", false, true},
                                           SettingsCase{"not_json", "{stats: true", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncWorkerTest, InvalidJsonRepliesAreLoggedAndChangeNothing) {
  auto worker = MakeWorker();
  script.keyReply = "<html>not json</html>";
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]).rfind("Sync error: [json.exception.parse_error.101]", 0), 0u) << lines[0];
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 0);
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
    EXPECT_EQ(Message(line).rfind("Sync error: [json.exception.parse_error.101] parse error at line 1", 0), 0u)
        << line;
    EXPECT_EQ(line.find(kKey.substr(0, 8)), std::string::npos) << "the log must not hold the key: " << line;
  }
}

TEST_F(SyncWorkerTest, MemberOfTheWrongTypeKeepsChangesMadeAndTheSyncTime) {
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  const auto synced = worker->LastSyncTime();
  auto doc = Document("203.0.113.8", 2, 2);
  doc[wire::ExpectedCountMember()] = "two";
  Queue(doc);
  worker->RunCycle();
  EXPECT_EQ(filter->BlockedLayers(u"203.0.113.8"), 2) << "the add before the error stays";
  EXPECT_EQ(worker->LastSyncTime(), synced);
  ASSERT_EQ(LogLines(LogFile()).size(), 1u);
}

// The two counts read as signed 32-bit integers whatever JSON number the
// server sends: the summary shows the total as read, the check uses the
// expected count as read (one filter is held).
struct CountCase {
  const char* name;
  const char* total;
  const char* expected;
  const char* summary;
  bool matched;
};

class CountMemberTest : public SyncWorkerTest, public ::testing::WithParamInterface<CountCase> {};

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

INSTANTIATE_TEST_SUITE_P(
    Worker, CountMemberTest,
    ::testing::Values(CountCase{"boolean", "true", "true", "Filters: 1 - Total: 1 - Usable: 1", true},
                      CountCase{"float_truncated", "2.9", "1.99", "Filters: 1 - Total: 2 - Usable: 2", true},
                      CountCase{"negative_float", "-2.9", "-0.5", "Filters: 1 - Total: -2 - Usable: 4294967294", false},
                      CountCase{"integer_wraps", "4294967297", "4294967297", "Filters: 1 - Total: 1 - Usable: 1", true},
                      CountCase{"float_out_of_range", "1e10", "-1e10",
                                "Filters: 1 - Total: -2147483648 - Usable: 2147483648", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncWorkerTest, ListOfTheWrongTypeOrNoObjectRaisesTheLibrarysTypeError) {
  auto worker = MakeWorker();
  auto doc = Document("", 1, 1);
  doc[wire::AddListMember()] = 7;
  Queue(doc);
  Queue(nlohmann::json::array({"203.0.113.7"}));
  worker->RunCycle();
  worker->RunCycle();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "Sync error: [json.exception.type_error.302] type must be string, but is number");
  EXPECT_EQ(Message(lines[1]), "Sync error: [json.exception.type_error.306] cannot use value() with array");
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 0);
  EXPECT_EQ(worker->LastSyncTime(), 0);
}

TEST_F(SyncWorkerTest, PayloadTooShortIsLoggedWithTheSyncPrefix) {
  auto worker = MakeWorker();
  script.rawBlockList = "AAAA";
  worker->RunCycle();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "Sync error: string too long");
}

TEST_F(SyncWorkerTest, EngineThatCannotOpenAtStartUpIsLoggedAndRetried) {
  filter->failOpen = 5;
  auto worker = MakeWorker();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]).rfind("Sync error: ", 0), 0u);

  filter->failOpen = 0;
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  EXPECT_TRUE(filter->sessionOpen);
  EXPECT_EQ(worker->Engine().ActiveFilterCount(), 1);
  EXPECT_NE(worker->LastSyncTime(), 0);
}

TEST_F(SyncWorkerTest, UpdateErrorIsLoggedAndTheSyncPhaseStillRuns) {
  auto worker = MakeWorker();
  script.versionReply = "<html><body>Maintenance</body></html>";
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  auto lines = LogLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "Update err: invalid stoi argument");
  EXPECT_NE(worker->LastSyncTime(), 0);
}

TEST_F(SyncWorkerTest, NewerReleaseIsDownloadedBesideTheProgramAndStarted) {
  server->Server().Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    // The installer request: any path other than the version path.
    res.set_content("installer bytes for " + req.path, "application/octet-stream");
  });
  trustInstallers = true;
  script.versionReply = "9.9.9";
  auto worker = MakeWorker();
  Queue(Document("203.0.113.7", 1, 1));
  worker->RunCycle();
  ASSERT_EQ(launcher->starts.size(), 1u);
  const auto installer = dir / "TarnwallUpdate.exe";
  EXPECT_EQ(launcher->starts[0].commandLine, u"\"" + installer.u16string() +
                                                 u"\" /verysilent /norestart /forcenocloseapplications /suppressmsgboxes");
  EXPECT_TRUE(std::filesystem::exists(installer));
  EXPECT_NE(worker->LastSyncTime(), 0) << "the sync phase follows the update phase";
}

TEST_F(SyncWorkerTest, RunStopsAtTheTopOfTheNextCycle) {
  auto worker = MakeWorker();
  std::atomic<bool> running{false};
  worker->Run(running);  // returns at once: no cycle runs
  EXPECT_EQ(script.keyRequests, 0);
}

}  // namespace
}  // namespace tarnwall
