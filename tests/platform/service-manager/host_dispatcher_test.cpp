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
    ASSERT_EQ(client->Create(*manager, u"Fixture", TARNWALL_DISPATCHER_FIXTURE), kSuccess);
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
                          "TW_FIXTURE_FAIL", "TW_FIXTURE_STARTS"}) {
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

}  // namespace
}  // namespace tarnwall::platform
