// The host service manager's dispatcher, driven through the client against a
// fixture service: which controls reach the handler and when, how the
// dispatcher ends, and when the supervisor takes an ending for a failure.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/linux/service-manager/HostServiceManager.h"

namespace tarnwall::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename Predicate>
bool Eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HostDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting services needs root";
    char pattern[] = "/tmp/tarnwall-smd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    ::setenv("TARNWALL_SM_DIR", dir.c_str(), 1);
    ::setenv("TW_FIXTURE_LOG", (dir / "controls.txt").c_str(), 1);
    client = MakeSystemServiceManagerClient();
    Result error;
    manager = client->OpenManager(kManagerAllAccess, error);
    ASSERT_NE(manager, nullptr);
    // A copy the tests may take away and put back, in a folder only root
    // can write, as a start demands.
    program = dir / "program" / "fixture";
    fs::create_directory(program.parent_path());
    fs::permissions(program.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(TARNWALL_DISPATCHER_FIXTURE, program);
    ASSERT_EQ(client->Create(*manager, u"Fixture", program), kSuccess);
    service = client->OpenService(*manager, u"Fixture", kServiceAllAccess, error);
    ASSERT_NE(service, nullptr);
  }

  void TearDown() override {
    if (service) {
      ServiceStatus s;
      fs::path gate = dir / "gate";
      std::ofstream{gate};
      if (Eventually([&] { return State() != kServiceStartPending; }))
        client->Control(*service, kServiceControlStop, s);
      std::uint32_t pid = 0;
      if (client->QueryStatusProcess(*service, s, pid) == kSuccess && pid != 0) ::kill(pid, SIGKILL);
    }
    for (const char* v : {"TARNWALL_SM_DIR", "TW_FIXTURE_LOG", "TW_FIXTURE_GATE", "TW_FIXTURE_ACCEPT",
                          "TW_FIXTURE_FAIL", "TW_FIXTURE_STARTS", "TW_FIXTURE_RESTARTS", "TW_FIXTURE_EXIT"}) {
      ::unsetenv(v);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  std::uint32_t State() {
    ServiceStatus s;
    EXPECT_EQ(client->QueryStatus(*service, s), kSuccess);
    return s.currentState;
  }

  void StartRunning() {
    ASSERT_EQ(client->Start(*service), kSuccess);
    ASSERT_TRUE(Eventually([&] { return State() == kServiceRunning; }));
  }

  std::uint32_t Pid() {
    ServiceStatus s;
    std::uint32_t pid = 0;
    EXPECT_EQ(client->QueryStatusProcess(*service, s, pid), kSuccess);
    return pid;
  }

  void Configure(std::vector<ServiceRecoveryAction> actions) {
    const ServiceConfig config{kServiceDemandStart, u"Fixture", u"", 86400, std::move(actions), false};
    ASSERT_EQ(client->Configure(*service, config), kSuccess);
  }

  // The supervisor, once it waits to restart the service; nullopt when it
  // does not within the wait.
  std::optional<hostsm::SupervisorRecord> PendingRestart(std::uint32_t failures = 1) {
    std::optional<hostsm::SupervisorRecord> record;
    Eventually([&] {
      record = hostsm::LiveSupervisor(dir / "Fixture");
      return record && record->phase == hostsm::SupervisorPhase::kRestartPending && record->failures >= failures;
    });
    if (record && record->phase != hostsm::SupervisorPhase::kRestartPending) record.reset();
    return record;
  }

  RecoveryState::State Recovery() {
    RecoveryState recovery;
    EXPECT_EQ(client->QueryRecovery(*service, recovery), kSuccess);
    return recovery.state;
  }

  // A connection of the test's own to the running service's control socket,
  // beside the client's; -1 (and a failure) when none could be made.
  int ConnectToControlSocket() {
    const auto socketPath = dir / "Fixture" / "control";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(socketPath.native().size(), sizeof addr.sun_path);
    if (socketPath.native().size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect to " << socketPath << ": " << std::strerror(errno);
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string ControlsSeen() {
    std::ifstream in(dir / "controls.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir;
  fs::path program;
  std::unique_ptr<ServiceManagerClient> client;
  std::unique_ptr<ServiceHandle> manager;
  std::unique_ptr<ServiceHandle> service;
};

TEST_F(HostDispatcher, NoControlReachesAServiceWhoseStartIsPending) {
  ::setenv("TW_FIXTURE_GATE", (dir / "gate").c_str(), 1);
  ASSERT_EQ(client->Start(*service), kSuccess);
  ASSERT_TRUE(Eventually([&] { return State() == kServiceStartPending; }));
  ServiceStatus s;
  EXPECT_EQ(client->Control(*service, kServiceControlStop, s), kServiceCannotAcceptControl);
  EXPECT_EQ(client->Control(*service, kServiceControlInterrogate, s), kServiceCannotAcceptControl);
  EXPECT_EQ(s.currentState, kServiceStartPending);
  EXPECT_EQ(ControlsSeen(), "");

  std::ofstream{dir / "gate"};
  ASSERT_TRUE(Eventually([&] { return State() == kServiceRunning; }));
  // Running, the handler answers for itself, synchronously.
  EXPECT_EQ(client->Control(*service, kServiceControlInterrogate, s), kCallNotImplemented);
  EXPECT_EQ(s.currentState, kServiceRunning);
  EXPECT_EQ(client->Control(*service, 200, s), kCallNotImplemented);
  EXPECT_EQ(client->Control(*service, kServiceControlStop, s), kSuccess);
  EXPECT_EQ(s.currentState, kServiceStopped);
  EXPECT_EQ(ControlsSeen(), "4\n200\n1\n");
}

TEST_F(HostDispatcher, AStopThatTheServiceDoesNotAcceptIsRefusedBeforeTheHandler) {
  ::setenv("TW_FIXTURE_ACCEPT", "0", 1);
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  ServiceStatus s;
  EXPECT_EQ(client->Control(*service, kServiceControlStop, s), kInvalidServiceControl);
  EXPECT_EQ(client->Control(*service, 2, s), kInvalidServiceControl);  // pause
  EXPECT_EQ(ControlsSeen(), "");
  EXPECT_EQ(State(), kServiceRunning);
}

TEST_F(HostDispatcher, AStopReportedByTheMainFunctionEndsTheDispatcher) {
  ::setenv("TW_FIXTURE_FAIL", "1", 1);
  ASSERT_EQ(client->Start(*service), kSuccess);
  std::uint32_t pid = 0;
  ServiceStatus s;
  ASSERT_TRUE(Eventually([&] {
    client->QueryStatusProcess(*service, s, pid);
    return s.currentState == kServiceStopped;
  }));
  EXPECT_EQ(s.win32ExitCode, 164u);
  // The dispatcher returns and the process ends, its socket gone with it; its
  // last record stays as it reported it.
  const auto record = hostsm::ReadStatusRecord(dir / "Fixture");
  ASSERT_TRUE(record);
  EXPECT_TRUE(Eventually([&] { return !hostsm::ProcessStartTime(static_cast<pid_t>(record->processId)); }));
  EXPECT_FALSE(fs::exists(dir / "Fixture" / "control"));
  EXPECT_EQ(client->Control(*service, kServiceControlStop, s), kServiceNotActive);
}

// A stop with a failure code is a failure only when the registration says
// so; then the supervisor applies its failure actions as after a crash.
TEST_F(HostDispatcher, AStopWithAFailureCodeRestartsOnlyWhereTheRegistrationSaysSo) {
  ::setenv("TW_FIXTURE_FAIL", "1", 1);
  const fs::path startsFile = dir / "starts.txt";
  ::setenv("TW_FIXTURE_STARTS", startsFile.c_str(), 1);
  for (const bool onNonCrash : {false, true}) {
    SCOPED_TRACE(onNonCrash ? "failure actions on a stop with a failure code" : "on a crash only");
    fs::remove(startsFile);
    const ServiceConfig config{
        kServiceDemandStart, u"Fixture", u"", 86400, {{kActionRestart, 0}, {kActionRestart, 0}, {kActionNone, 0}},
        onNonCrash};
    ASSERT_EQ(client->Configure(*service, config), kSuccess);
    ASSERT_EQ(client->Start(*service), kSuccess);
    // Each start names its parent, the supervisor; once that has ended, no
    // further start can follow.
    std::vector<std::string> parents;
    ASSERT_TRUE(Eventually([&] {
      parents = Lines(startsFile);
      return !parents.empty() && !hostsm::ProcessStartTime(std::stoi(parents.front()));
    })) << "the supervisor did not end";
    EXPECT_EQ(parents.size(), onNonCrash ? 3u : 1u);
    for (const auto& parent : parents) EXPECT_EQ(parent, parents.front()) << "restarted by another process";
    EXPECT_EQ(State(), kServiceStopped);
  }
}

// Connections that say nothing, and some that send half a code, hold no
// control up: each has a short deadline and all are served side by side.
// Served one after another, the forty would hold the controls for 80 s, far
// past the 30 s in which the client gives up on an answer.
TEST_F(HostDispatcher, IdleAndSlowConnectionsDoNotHoldUpAStop) {
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectToControlSocket();
    ASSERT_GE(fd, 0) << "connection " << i;
    if (i % 10 == 0) {
      ASSERT_EQ(::send(fd, "\x01\x00", 2, MSG_NOSIGNAL), 2);  // half a code, then silence
    }
    idle.push_back(fd);
  }
  ServiceStatus s;
  EXPECT_EQ(client->Control(*service, kServiceControlInterrogate, s), kCallNotImplemented)
      << "the control waited behind the idle connections";
  EXPECT_EQ(client->Control(*service, kServiceControlStop, s), kSuccess);
  EXPECT_EQ(s.currentState, kServiceStopped);
  EXPECT_EQ(ControlsSeen(), "4\n1\n");
  for (int fd : idle) ::close(fd);
}

// An idle connection is dropped at its deadline: not at once, and not never.
TEST_F(HostDispatcher, AnIdleConnectionIsClosedAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  const int fd = ConnectToControlSocket();
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the connection was never closed";
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without an answer
  // Its 2 s run from the accept, which follows the connect: a machine
  // however slow cannot make them shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "closed at once, not at its deadline";
  ::close(fd);
}

// A restart that cannot even start the program is a failure like any
// other: the next action tries again, and the program, back, runs again
// knowing how many unexpected ends came before it.
TEST_F(HostDispatcher, ARestartThatCannotStartTheProgramIsRetriedByTheNextAction) {
  const fs::path restartsFile = dir / "restarts.txt";
  ::setenv("TW_FIXTURE_RESTARTS", restartsFile.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Configure({{kActionRestart, 0}, {kActionRestart, 500}}));
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  const std::uint32_t first = Pid();
  fs::rename(program, dir / "away");
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // The first restart's exec fails: a second failure, and a second restart
  // waits its delay.
  ASSERT_TRUE(PendingRestart(2)) << "recovery ended with the failed restart";
  fs::rename(dir / "away", program);
  ASSERT_TRUE(Eventually([&] { return State() == kServiceRunning && Pid() != first; }));
  EXPECT_TRUE(Eventually([&] { return Recovery() == RecoveryState::kOn; }));
  const auto restarts = Lines(restartsFile);
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts.front(), "0");
  EXPECT_GE(std::stoi(restarts.back()), 2) << "the program was not told of the ends before it";
}

// Stopped while its restart waits, the service stays stopped: the stop
// succeeds and the supervisor goes.
TEST_F(HostDispatcher, AStopDuringARestartDelayCancelsTheRestart) {
  const fs::path startsFile = dir / "starts.txt";
  ::setenv("TW_FIXTURE_STARTS", startsFile.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Configure({{kActionRestart, 60000}}));
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  ASSERT_EQ(::kill(static_cast<pid_t>(Pid()), SIGKILL), 0);
  const auto supervisor = PendingRestart();
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(Recovery(), RecoveryState::kRestartPending);

  ServiceStatus s;
  EXPECT_EQ(client->Control(*service, kServiceControlStop, s), kSuccess);
  EXPECT_EQ(s.currentState, kServiceStopped);
  EXPECT_EQ(s.win32ExitCode, 0u);
  EXPECT_TRUE(Eventually([&] { return !hostsm::ProcessStartTime(static_cast<pid_t>(supervisor->processId)); }));
  EXPECT_EQ(State(), kServiceStopped);
  EXPECT_EQ(Recovery(), RecoveryState::kNone);
  EXPECT_EQ(Lines(startsFile).size(), 1u);
  EXPECT_EQ(client->Control(*service, kServiceControlStop, s), kServiceNotActive);
}

// A service that does not answer in time never carries the stop out later:
// the client withdrew it, and says so.
TEST_F(HostDispatcher, AStopThatTimedOutIsWithdrawnAndNeverCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  const auto pid = static_cast<pid_t>(Pid());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ServiceStatus s;
  EXPECT_EQ(client->Control(*service, kServiceControlStop, s), kServiceRequestTimeout);
  EXPECT_NE(client->LastErrorDetail().find("withdrawn"), std::string::npos) << client->LastErrorDetail();
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // Awake, the dispatcher finds the old code before this one.
  EXPECT_EQ(client->Control(*service, kServiceControlInterrogate, s), kCallNotImplemented);
  EXPECT_EQ(ControlsSeen(), "4\n");
  EXPECT_EQ(State(), kServiceRunning);
}

TEST_F(HostDispatcher, ASupervisorThatEndsLeavesRecoveryOffForQueryToSay) {
  ASSERT_NO_FATAL_FAILURE(Configure({{kActionRestart, 0}}));
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  EXPECT_EQ(Recovery(), RecoveryState::kOn);
  const auto supervisor = hostsm::LiveSupervisor(dir / "Fixture");
  ASSERT_TRUE(supervisor);
  ASSERT_EQ(::kill(static_cast<pid_t>(supervisor->processId), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !hostsm::ProcessStartTime(static_cast<pid_t>(supervisor->processId)); }));
  EXPECT_EQ(State(), kServiceRunning);
  EXPECT_EQ(Recovery(), RecoveryState::kOff);
}

// The first start's own failure is the start's to report (1053), never a
// reason for the failure actions: no restart follows, however many.
TEST_F(HostDispatcher, AProgramThatEndsBeforeItReportsIsNotRestarted) {
  ::setenv("TW_FIXTURE_EXIT", "1", 1);
  const fs::path startsFile = dir / "starts.txt";
  ::setenv("TW_FIXTURE_STARTS", startsFile.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Configure({{kActionRestart, 0}, {kActionRestart, 0}, {kActionRestart, 0}}));
  EXPECT_EQ(client->Start(*service), kServiceRequestTimeout);
  std::vector<std::string> parents;
  ASSERT_TRUE(Eventually([&] {
    parents = Lines(startsFile);
    return !parents.empty() && !hostsm::ProcessStartTime(std::stoi(parents.front()));
  })) << "the supervisor did not end";
  EXPECT_EQ(parents.size(), 1u);
  EXPECT_EQ(State(), kServiceStopped);
}

TEST_F(HostDispatcher, AServiceDeletedDuringARestartDelayIsNotStarted) {
  const fs::path startsFile = dir / "starts.txt";
  ::setenv("TW_FIXTURE_STARTS", startsFile.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Configure({{kActionRestart, 300}}));
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  ASSERT_EQ(::kill(static_cast<pid_t>(Pid()), SIGKILL), 0);
  const auto supervisor = PendingRestart();
  ASSERT_TRUE(supervisor);
  ASSERT_EQ(client->Delete(*service), kSuccess);
  service.reset();
  EXPECT_TRUE(Eventually([&] { return !hostsm::ProcessStartTime(static_cast<pid_t>(supervisor->processId)); }));
  EXPECT_EQ(Lines(startsFile).size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "Fixture"));
}

}  // namespace
}  // namespace tarnwall::platform
