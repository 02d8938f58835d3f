// The real service program under the host service manager, in a state
// directory of its own: create, start, query, rights, stop, crash, and the
// program run by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/ServiceManager.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ServiceManagerDir.h"

namespace tarnwall {
namespace {

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the real service program through the host service manager client and checks the reported
// status against what /proc and the file system show. The fixture owns a state directory and a
// client, and its helpers open a fresh handle with just the rights a step needs. A typical test
// creates the service, starts it, polls with Eventually until RUNNING shows, and then acts on the
// process id it got. TearDown stops and kills whatever a test left behind. Tests that start a
// service skip themselves without root.
const std::u16string kName = u"Tarnwall";

using Output = tarnwall::test::CommandOutput;
using tarnwall::test::Eventually;
using tarnwall::test::RunCommand;

// A process has ended once /proc has no entry for it or shows it a zombie.
bool ProcessGone(std::uint32_t pid) {
  // The command name stands in parentheses and may itself hold blanks or ')', so the search runs
  // from the end. In "7 (x) S 1" the last ')' is at index 4 and the state letter at 6. Text with
  // no ')' counts as a process that has gone.
  const std::string text = test::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  // A zombie has ended and merely waits for its parent to reap it, so waiting for the /proc entry
  // to vanish would test the parent too.
  return state == 'Z' || state == 'X';
}

// The comparison includes the newline that id prints. If id gives any other output, the user
// counts as not root and the tests are skipped.
bool IsRoot() { return RunCommand("id -u").text == "0\n"; }

class HostServiceManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { client = MakeSystemServiceManagerClient(); }

  // Runs after a skipped or failed test body too. When the service was not created, Open gives
  // null and there is nothing to do.
  void TearDown() override {
    // Leave nothing running behind.
    if (auto service = Open(kServiceStop)) {
      ServiceStatus s;
      // The result is ignored on purpose: a service that is already stopped answers
      // kServiceNotActive.
      client->Control(*service, kServiceControlStop, s);
      std::uint32_t pid = 0;
      // Process id 0 must be passed over, since "kill -KILL 0" would signal the caller's whole
      // process group.
      if (client->QueryStatusProcess(*service, s, pid) == kSuccess && pid != 0) {
        RunCommand("kill -KILL " + std::to_string(pid));
      }
    }
  }

  // Returns null when either step fails and drops the error code, so callers test the handle. The
  // manager handle is released on return while the service handle lives on. The right to query
  // status is added to every request.
  std::unique_ptr<ServiceHandle> Open(std::uint32_t access) {
    Result error;
    auto manager = client->OpenManager(kManagerConnect, error);
    if (!manager) return nullptr;
    return client->OpenService(*manager, kName, access | kServiceQueryStatus, error);
  }

  // A failed ASSERT leaves just this helper, not the test that called it. StartRunning then finds
  // no service to open and returns 0, which is why callers check the process id.
  void CreateService() {
    Result error;
    auto manager = client->OpenManager(kManagerCreateService, error);
    ASSERT_NE(manager, nullptr) << error;
    ASSERT_EQ(client->Create(*manager, kName, TARNWALL_SERVICE_PROGRAM), kSuccess);
  }

  // Opens the service anew on each call. If that fails, the test is marked failed and the caller
  // gets process id 0. These are EXPECTs because ASSERT cannot be used in a function that returns
  // a value; a failure while Eventually polls still counts, even if a later poll succeeds.
  ServiceStatus Query(std::uint32_t* pid = nullptr) {
    ServiceStatus s;
    std::uint32_t p = 0;
    auto service = Open(0);
    EXPECT_NE(service, nullptr);
    if (service) {
      EXPECT_EQ(client->QueryStatusProcess(*service, s, p), kSuccess);
    }
    if (pid) *pid = p;
    return s;
  }

  // Creates (unless told otherwise) and starts the service and waits until
  // it reports RUNNING; returns its process id.
  std::uint32_t StartRunning(bool create = true) {
    // Pass false when the test has already created the service itself, for example to configure it
    // before the start.
    if (create) CreateService();
    auto service = Open(kServiceStart);
    EXPECT_NE(service, nullptr);
    if (!service) return 0;
    EXPECT_EQ(client->Start(*service), kSuccess);
    // Success from Start is not taken to mean RUNNING, so the state is polled. The process id is
    // read after that wait.
    EXPECT_TRUE(Eventually([&] { return Query().currentState == kServiceRunning; }));
    std::uint32_t pid = 0;
    Query(&pid);
    return pid;
  }

  // Runs the manager's command line as the unprivileged user "nobody", from a
  // copy that user can surely execute.
  Output RunAsNobody(const std::string& arguments) {
    const fs::path copy = dir / "tarnwall-sc";
    // A test may call this several times, and copy_file fails when its target exists, so the copy
    // is made once and reused. copy_file carries the permission bits over.
    if (!fs::exists(copy)) fs::copy_file(TARNWALL_SC_PROGRAM, copy);
    // Clearing the supplementary groups matters: changing the user and group ids alone would leave
    // root's other groups in force.
    return RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups " + copy.string() + " " + arguments);
  }

  // Made with the fixture, before SetUp; goes after the client.
  test::ServiceManagerDir stateDir;
  const fs::path& dir = stateDir.Path();
  // A runtime folder apart from the registrations, for the tests that need
  // one; set until TearDown has stopped what runs.
  std::optional<test::ScopedEnv> runtimeDir;
  std::unique_ptr<ServiceManagerClient> client;
};

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would not
// end the test.
#define REQUIRE_ROOT() \
  if (!IsRoot()) GTEST_SKIP() << "starting services needs root; run the suite as root to cover this"

TEST_F(HostServiceManagerEndToEnd, CreateStartAndQueryShowsRunning) {
  REQUIRE_ROOT();
  CreateService();
  EXPECT_EQ(Query().currentState, kServiceStopped);

  const std::uint32_t pid = StartRunning(false);
  const ServiceStatus s = Query();
  EXPECT_EQ(s.serviceType, 0x10u);
  EXPECT_EQ(s.currentState, kServiceRunning);
  EXPECT_EQ(s.controlsAccepted, kServiceAcceptStop);
  EXPECT_EQ(s.checkPoint, 0u);
  EXPECT_EQ(s.waitHint, 0u);
  // Must be fatal: with no process the link below could not be read, and read_symlink would throw.
  ASSERT_NE(pid, 0u);
  // The exe link names the binary that really runs, which shows that the reported id is the
  // service's own and not that of some process around it.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::path(TARNWALL_SERVICE_PROGRAM));

  // One instance at a time; the control socket is root's alone.
  auto service = Open(kServiceStart);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(client->Start(*service), kServiceAlreadyRunning);
  const auto socket = fs::status(dir / "Tarnwall" / "control");
  EXPECT_EQ(socket.type(), fs::file_type::socket);
  // The mask leaves out set-id and sticky bits, so the comparison is with mode 0600. On Linux,
  // connecting to a socket file needs write permission on it.
  EXPECT_EQ(socket.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HostServiceManagerEndToEnd, AnotherUserCanQueryButNotStartOrStop) {
  REQUIRE_ROOT();
  if (RunCommand("command -v setpriv").status != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  if (RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups true").status != 0) {
    GTEST_SKIP() << "cannot switch to user 65534 here";
  }
  const std::uint32_t pid = StartRunning();

  const Output query = RunAsNobody("query Tarnwall");
  EXPECT_EQ(query.status, 0) << query.text;
  EXPECT_NE(query.text.find("STATE: 4 RUNNING"), std::string::npos) << query.text;

  const Output stop = RunAsNobody("stop Tarnwall");
  EXPECT_EQ(stop.status, 1) << stop.text;
  EXPECT_NE(stop.text.find("error 5 "), std::string::npos) << stop.text;
  EXPECT_EQ(Query().currentState, kServiceRunning);
  EXPECT_FALSE(ProcessGone(pid));

  auto service = Open(kServiceStop);
  ASSERT_NE(service, nullptr);
  ServiceStatus s;
  ASSERT_EQ(client->Control(*service, kServiceControlStop, s), kSuccess);

  const Output start = RunAsNobody("start Tarnwall");
  EXPECT_EQ(start.status, 1) << start.text;
  EXPECT_NE(start.text.find("error 5 "), std::string::npos) << start.text;
  // A refusal of a command on no one service names the command alone.
  const Output boot = RunAsNobody("boot");
  EXPECT_EQ(boot.status, 1) << boot.text;
  EXPECT_EQ(boot.text, "tarnwall-sc: boot: error 5 (access denied)\n");
  EXPECT_EQ(Query().currentState, kServiceStopped);
}

TEST_F(HostServiceManagerEndToEnd, StopReportsStoppedAtOnceAndTheProcessEnds) {
  REQUIRE_ROOT();
  const std::uint32_t pid = StartRunning();
  ASSERT_NE(pid, 0u);

  auto service = Open(kServiceStop);
  ASSERT_NE(service, nullptr);
  ServiceStatus afterControl;
  EXPECT_EQ(client->Control(*service, kServiceControlStop, afterControl), kSuccess);
  EXPECT_EQ(afterControl.currentState, kServiceStopped);

  // Stopped as soon as the control returns, with a clean exit code.
  const ServiceStatus s = Query();
  EXPECT_EQ(s.currentState, kServiceStopped);
  EXPECT_EQ(s.win32ExitCode, 0u);
  EXPECT_EQ(s.checkPoint, 0u);
  // STOPPED may be reported before the process has ended, so its end is polled for. The socket is
  // looked for after that.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); })) << "the service process is still there";
  EXPECT_FALSE(fs::exists(dir / "Tarnwall" / "control"));

  // A second stop finds nothing to stop.
  EXPECT_EQ(client->Control(*service, kServiceControlStop, afterControl), kServiceNotActive);
}

TEST_F(HostServiceManagerEndToEnd, AServiceThatCrashesReadsAsStoppedAndStartsAgain) {
  REQUIRE_ROOT();
  const std::uint32_t pid = StartRunning();
  ASSERT_NE(pid, 0u);
  // SIGKILL cannot be caught, so the service gets no chance to report a stop or tidy up.
  RunCommand("kill -KILL " + std::to_string(pid));
  ASSERT_TRUE(Eventually([&] { return ProcessGone(pid); }));

  const ServiceStatus s = Query();
  EXPECT_EQ(s.currentState, kServiceStopped);
  // This code tells a crash from a clean stop, which leaves exit code 0.
  EXPECT_EQ(s.win32ExitCode, kProcessAborted);
  auto service = Open(kServiceStop | kServiceStart);
  ASSERT_NE(service, nullptr);
  ServiceStatus afterControl;
  EXPECT_EQ(client->Control(*service, kServiceControlStop, afterControl), kServiceNotActive);

  // The stale socket and record do not stand in the way of a new start.
  EXPECT_EQ(client->Start(*service), kSuccess);
  EXPECT_TRUE(Eventually([&] { return Query().currentState == kServiceRunning; }));
  std::uint32_t again = 0;
  Query(&again);
  EXPECT_NE(again, pid);
  EXPECT_EQ(client->Control(*service, kServiceControlStop, afterControl), kSuccess);
}

// The parent of a process (its supervisor, for a service with failure
// actions); 0 when it is gone.
std::uint32_t ParentOf(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches at the start of the line alone. For "PPid:\t412" the rest is a tab and 412, and
    // stoul skips the tab.
    if (line.rfind("PPid:", 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(5)));
  }
  return 0;
}

// The registration tarnwall-sc makes: automatic start, names, and failure
// actions recorded by the host service manager.
TEST_F(HostServiceManagerEndToEnd, TheCommandLineRegistersAutomaticStartAndFailureActions) {
  REQUIRE_ROOT();
  const Output created = RunCommand(std::string(TARNWALL_SC_PROGRAM) + " create Tarnwall " + TARNWALL_SERVICE_PROGRAM);
  ASSERT_EQ(created.status, 0) << created.text;
  const Output config = RunCommand(std::string(TARNWALL_SC_PROGRAM) + " qconfig Tarnwall");
  ASSERT_EQ(config.status, 0) << config.text;
  // The whole text is compared, so order and wording count too. The reset period is one day in
  // seconds; the delays are 5, 15 and 60 seconds in milliseconds.
  EXPECT_EQ(config.text,
            "SERVICE_NAME: Tarnwall\n"
            "START_TYPE: 2 AUTO_START\n"
            "DISPLAY_NAME: Tarnwall Protection\n"
            "DESCRIPTION: Keeps the packet filter blocking every address on the vendor's block list, in both "
            "directions.\n"
            "RESET_PERIOD: 86400\n"
            "FAILURE_ACTION: RESTART 5000\n"
            "FAILURE_ACTION: RESTART 15000\n"
            "FAILURE_ACTION: RESTART 60000\n"
            "FAILURE_ACTIONS_ON_NON_CRASH: 1\n");
}

// How many lines of the service's log say that it started after `n`
// unexpected ends in a row.
std::size_t RestartLines(int n) {
  const std::string log = test::ReadWholeFile(fs::path(TARNWALL_SERVICE_PROGRAM).parent_path() / "tarnwall.log");
  const std::string line = "Service started after an unexpected end (" + std::to_string(n) + " in a row)";
  std::size_t count = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

// Killed, the service is started again by its supervisor, one action per
// failure, and its log says so; a stop ends the supervisor, and so does an
// action of none.
TEST_F(HostServiceManagerEndToEnd, AKilledServiceIsRestartedByItsFailureActionsAndAStoppedOneIsNot) {
  REQUIRE_ROOT();
  CreateService();
  {
    auto service = Open(kServiceChangeConfig | kServiceQueryConfig);
    ASSERT_NE(service, nullptr);
    const ServiceConfig config{kServiceAutoStart,
                               u"Tarnwall Protection",
                               u"\u00e5tta",
                               86400,
                               {{kActionRestart, 100}, {kActionRestart, 300}, {kActionNone, 0}},
                               true};
    ASSERT_EQ(client->Configure(*service, config), kSuccess);
    ServiceConfig back;
    ASSERT_EQ(client->QueryConfig(*service, back), kSuccess);
    EXPECT_EQ(back.startType, config.startType);
    EXPECT_EQ(back.displayName, config.displayName);
    EXPECT_EQ(back.description, config.description);
    EXPECT_EQ(back.resetPeriodSeconds, 86400u);
    ASSERT_EQ(back.actions.size(), 3u);
    EXPECT_EQ(back.actions[1].type, kActionRestart);
    EXPECT_EQ(back.actions[1].delayMs, 300u);
    EXPECT_TRUE(back.failureActionsOnNonCrash);
  }
  std::uint32_t pid = StartRunning(false);
  ASSERT_NE(pid, 0u);
  const std::uint32_t supervisor = ParentOf(pid);
  ASSERT_NE(supervisor, 0u);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(supervisor) + "/fd/3"))
      << "the supervisor holds none of the starter's descriptors";

  // Two failures: two restarts, by the same supervisor.
  for (int failure = 1; failure <= 2; ++failure) {
    SCOPED_TRACE(failure);
    const std::size_t linesBefore = RestartLines(failure);
    RunCommand("kill -KILL " + std::to_string(pid));
    std::uint32_t again = 0;
    ASSERT_TRUE(
        Eventually([&] { return Query(&again).currentState == kServiceRunning && again != 0 && again != pid; }, 10s));
    EXPECT_EQ(ParentOf(again), supervisor);
    EXPECT_TRUE(Eventually([&] { return RestartLines(failure) > linesBefore; })) << "the log does not say so";
    pid = again;
  }
  // The third failure's action is none: the service stays stopped.
  RunCommand("kill -KILL " + std::to_string(pid));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(supervisor); }, 10s));
  EXPECT_EQ(Query().currentState, kServiceStopped);
  EXPECT_EQ(Query().win32ExitCode, kProcessAborted);

  // Started again, then stopped: a clean stop ends the supervisor at once.
  pid = StartRunning(false);
  const std::uint32_t second = ParentOf(pid);
  ASSERT_NE(second, 0u);
  auto service = Open(kServiceStop);
  ASSERT_NE(service, nullptr);
  ServiceStatus s;
  ASSERT_EQ(client->Control(*service, kServiceControlStop, s), kSuccess);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid) && ProcessGone(second); }));
  EXPECT_EQ(Query().currentState, kServiceStopped);
}

// After an unexpected end the start's own line is the first of the new
// process, ahead of what its start-up finds: here a damaged stored list,
// which every start reports. The program runs from a folder of its own, so
// its log and stored list are this test's alone.
TEST_F(HostServiceManagerEndToEnd, TheStartAfterAnUnexpectedEndSaysSoBeforeAnythingElse) {
  REQUIRE_ROOT();
  const fs::path program = dir / "program" / "tarnwall-service";
  fs::create_directories(program.parent_path());
  fs::permissions(program.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(TARNWALL_SERVICE_PROGRAM, program);
  const fs::path list = program.parent_path() / "tw_list.dat";
  std::ofstream(list) << "no list of ours";
  fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write);
  Result error;
  auto manager = client->OpenManager(kManagerCreateService, error);
  ASSERT_NE(manager, nullptr) << error;
  ASSERT_EQ(client->Create(*manager, kName, program), kSuccess);
  {
    auto service = Open(kServiceChangeConfig);
    ASSERT_NE(service, nullptr);
    const ServiceConfig config{kServiceAutoStart, u"Tarnwall Protection", u"", 86400, {{kActionRestart, 100}}, true};
    ASSERT_EQ(client->Configure(*service, config), kSuccess);
  }
  const fs::path log = program.parent_path() / "tarnwall.log";
  const std::string damaged = "Stored list damaged or unreadable; ignored";
  const std::uint32_t pid = StartRunning(false);
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(Eventually([&] { return test::ReadWholeFile(log).find(damaged) != std::string::npos; }));
  const std::size_t before = test::ReadWholeFile(log).size();

  RunCommand("kill -KILL " + std::to_string(pid));
  const std::string note = "Service started after an unexpected end (1 in a row)";
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string text = test::ReadWholeFile(log);
        const auto at = text.find(note, before);
        return at != std::string::npos && text.find(damaged, at) != std::string::npos;
      },
      15s))
      << test::ReadWholeFile(log);
  // The new process's start-up line comes after its note, none before it.
  const std::string text = test::ReadWholeFile(log);
  const auto at = text.find(note, before);
  EXPECT_EQ(text.substr(before, at - before).find(damaged), std::string::npos) << text.substr(before);
}

// The registrations outlive a boot, which empties the runtime folder: the
// service is still known, and `tarnwall-sc boot` starts the automatic ones.
TEST_F(HostServiceManagerEndToEnd, ABootStartsEveryAutomaticServiceOfTheKeptRegistrations) {
  REQUIRE_ROOT();
  runtimeDir.emplace("TARNWALL_SM_RUN_DIR", (dir / "run").string());
  const std::string sc = TARNWALL_SC_PROGRAM;
  ASSERT_EQ(RunCommand(sc + " create Tarnwall " + TARNWALL_SERVICE_PROGRAM).status, 0);
  {
    Result error;
    auto manager = client->OpenManager(kManagerCreateService, error);
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(client->Create(*manager, u"OnDemand", "/bin/sleep"), kSuccess);
  }
  EXPECT_FALSE(fs::exists(dir / "run")) << "a registration needs no runtime state";
  ASSERT_EQ(RunCommand(sc + " start Tarnwall").status, 0);
  ASSERT_TRUE(Eventually([&] { return Query().currentState == kServiceRunning; }));
  EXPECT_TRUE(fs::exists(dir / "run" / "Tarnwall" / "control"));
  EXPECT_TRUE(fs::exists(dir / "Tarnwall" / "binary"));
  std::uint32_t pid = 0;
  Query(&pid);
  RunCommand("kill -KILL " + std::to_string(pid) + " " + std::to_string(ParentOf(pid)));
  ASSERT_TRUE(Eventually([&] { return ProcessGone(pid); }));
  fs::remove_all(dir / "run");  // the boot

  const Output query = RunCommand(sc + " query Tarnwall");
  EXPECT_EQ(query.status, 0) << query.text;
  EXPECT_NE(query.text.find("STATE: 1 STOPPED"), std::string::npos) << query.text;
  const Output boot = RunCommand(sc + " boot");
  EXPECT_EQ(boot.status, 0) << boot.text;
  EXPECT_EQ(boot.text, "STARTED: Tarnwall\n");
  EXPECT_TRUE(Eventually([&] { return Query().currentState == kServiceRunning; }));
  const auto mode = fs::status(dir / "run" / "Tarnwall").permissions() & fs::perms::all;
  EXPECT_EQ(mode, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
  // Running already: a second boot starts nothing.
  EXPECT_EQ(RunCommand(sc + " boot").text, "");
}

TEST_F(HostServiceManagerEndToEnd, TheProgramRunByHandPrintsTheFailureLineAndHowToStartIt) {
  const Output out = RunCommand(std::string("'") + TARNWALL_SERVICE_PROGRAM + "'");
  // With start position 0, rfind gives 0 just when the output begins with this line.
  EXPECT_EQ(out.text.rfind("Failed to run service. Error: 1063\n", 0), 0u) << out.text;
  EXPECT_NE(out.text.find("started by the service manager"), std::string::npos) << out.text;
  EXPECT_EQ(out.status, 1);
}

TEST_F(HostServiceManagerEndToEnd, AProgramThatIsNoServiceFailsToStart) {
  REQUIRE_ROOT();
  Result error;
  auto manager = client->OpenManager(kManagerCreateService, error);
  ASSERT_NE(manager, nullptr);
  // /bin/true exists and runs but ends without reporting to the service manager, so the start
  // fails with a timeout, not with a missing file.
  ASSERT_EQ(client->Create(*manager, kName, "/bin/true"), kSuccess);
  auto service = Open(kServiceStart);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(client->Start(*service), kServiceRequestTimeout);
  EXPECT_EQ(Query().currentState, kServiceStopped);

  // Create accepts a path that has no file behind it; the error comes at Start.
  ASSERT_EQ(client->Create(*manager, u"Missing", dir / "no-such-program"), kSuccess);
  auto missing = client->OpenService(*manager, u"Missing", kServiceStart, error);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(client->Start(*missing), kFileNotFound);
}

}  // namespace
}  // namespace tarnwall
