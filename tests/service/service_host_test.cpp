// The service host against a dispatcher double: the records it reports on
// start and stop, the answers of its control handler, the order of worker
// start and reports, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/SyncWorker.h"
#include "service/TarnwallService.h"
#include "tests/support/FakePacketFilter.h"
#include "tests/support/FakeServiceDispatcher.h"
#include "tests/support/SelfUpdateDoubles.h"
#include "tests/support/TempDir.h"

namespace tarnwall {
namespace {

using namespace platform;
using test::FakeServiceDispatcher;
using namespace std::chrono_literals;

ServiceStatus Record(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t exitCode = 0) {
  ServiceStatus s;
  s.serviceType = 0x10;
  s.currentState = state;
  s.controlsAccepted = 1;
  s.win32ExitCode = exitCode;
  s.serviceSpecificExitCode = 0;
  s.checkPoint = checkPoint;
  s.waitHint = 0;
  return s;
}

// A one-shot event.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mutex);
    set = true;
    changed.notify_all();
  }
  bool IsSet() {
    std::lock_guard lock(mutex);
    return set;
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return set; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
};

// Watches the worker thread that OnStart makes: when it begins, when its body
// (RunServiceWorker) returns, and can hold it at its start.
struct WorkerProbe {
  int starts = 0;
  bool refuse = false;
  Event entered;
  bool hold = false;  // when set, the worker waits for the gate before its body
  Event gate;
  Event finished;
};

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real worker on a recording filter, against a server that is not
    // there (a refused connection, at once).
    SetWorkerEnvironmentFactory([this] {
      WorkerEnvironment env;
      env.programDirectory = dir.Path();
      env.serverAddress = "https://127.0.0.1:1";
      env.period = 20ms;
      env.packetFilter = std::make_unique<test::FakePacketFilter>(filter);
      env.update.files = platform::MakeSystemFileSystem();
      env.update.trust = std::make_unique<test::FakeTrustCheck>(false);
      env.update.launcher = std::make_unique<test::RecordingLauncher>();
      env.hostNetwork = [] { return platform::HostNetwork{}; };
      return env;
    });
    SetWorkerThreadStarter([this](std::function<void()> body) {
      ++probe.starts;
      if (probe.refuse) return false;
      std::thread([this, body = std::move(body)] {
        probe.entered.Set();
        if (probe.hold) probe.gate.WaitFor(10s);
        body();
        probe.finished.Set();
      }).detach();
      return true;
    });
  }

  void TearDown() override {
    auto* service = static_cast<TarnwallService*>(dispatcher.context);
    if (service != nullptr && probe.starts > 0 && !probe.refuse) {
      service->running = false;
      probe.gate.Set();
      // The object is freed only once no worker can touch it any more.
      if (!probe.finished.WaitFor(5s)) service = nullptr;
    }
    delete service;
    SetWorkerThreadStarter({});
    SetWorkerEnvironmentFactory({});
  }

  TarnwallService& Service() { return *static_cast<TarnwallService*>(dispatcher.context); }

  std::vector<ServiceStatus> States() {
    std::vector<ServiceStatus> out;
    for (const auto& r : dispatcher.Reports()) out.push_back(r.status);
    return out;
  }

  int Run() { return RunServiceProgram(dispatcher, errors); }

  test::TempDir dir{"tw-host"};
  std::shared_ptr<test::FakePacketFilterState> filter = std::make_shared<test::FakePacketFilterState>();
  FakeServiceDispatcher dispatcher;
  WorkerProbe probe;
  std::wostringstream errors;
};

TEST_F(ServiceHost, StartReportsStartPendingThenRunningAndRunsTheWorker) {
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(errors.str(), L"");
  EXPECT_EQ(dispatcher.tableName, u"Tarnwall");
  EXPECT_EQ(dispatcher.tableMain, &ServiceMain);
  EXPECT_EQ(dispatcher.registeredName, u"Tarnwall");

  const std::vector<ServiceStatus> expected = {Record(2, 1), Record(4, 0)};
  EXPECT_EQ(States(), expected);
  for (const auto& r : dispatcher.Reports()) EXPECT_NE(r.handle, nullptr);
  EXPECT_EQ(Service().statusHandle, dispatcher.Reports().front().handle);
  EXPECT_TRUE(Service().running);
  EXPECT_EQ(probe.starts, 1);
}

TEST_F(ServiceHost, StopReportsStopPendingThenStoppedAndAnswersNoError) {
  Run();
  EXPECT_EQ(dispatcher.SendControl(kServiceControlStop), 0u);
  const std::vector<ServiceStatus> expected = {Record(2, 1), Record(4, 0), Record(3, 1), Record(1, 0)};
  EXPECT_EQ(States(), expected);
  EXPECT_FALSE(Service().running);
}

TEST_F(ServiceHost, TheServiceNameIsTheManagersArgumentNotACopy) {
  Run();
  EXPECT_EQ(std::u16string(Service().serviceName), u"Tarnwall");
  // The double's argument block is what ServiceMain was handed: the service
  // points into it, neither at the program's constant nor at a copy.
  ASSERT_NE(dispatcher.HandedServiceName(), nullptr);
  EXPECT_EQ(static_cast<const void*>(Service().serviceName), static_cast<const void*>(dispatcher.HandedServiceName()))
      << "the service name is a copy, not the manager's argument";
  EXPECT_NE(static_cast<const void*>(Service().serviceName), static_cast<const void*>(kServiceName));
}

class ServiceHostControls : public ServiceHost, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ServiceHostControls, EveryControlButStopAnswers120AndReportsNothing) {
  Run();
  const auto before = dispatcher.ReportCount();
  EXPECT_EQ(dispatcher.SendControl(GetParam()), 120u);
  EXPECT_EQ(dispatcher.ReportCount(), before);
  EXPECT_TRUE(Service().running);
  // The ignored control left the record as it was: stop still counts from 0.
  EXPECT_EQ(dispatcher.SendControl(kServiceControlStop), 0u);
  EXPECT_EQ(States().at(before), Record(3, 1));
}

// Interrogate, pause, continue, shutdown, parameters changed, a user control
// at each end of its range, and codes nobody defines.
INSTANTIATE_TEST_SUITE_P(Codes, ServiceHostControls,
                         ::testing::Values(4u, 2u, 3u, 5u, 6u, 128u, 255u, 0u, 0xFFFFFFFFu));

TEST_F(ServiceHost, TheWorkerRunsBeforeRunningIsReported) {
  bool startedAtStartPending = true;
  bool runningAtRunning = false;
  dispatcher.onReport = [&](const ServiceStatus& s) {
    if (s.currentState == kServiceStartPending) startedAtStartPending = probe.starts > 0;
    // The worker thread must exist by now; it would never start if it came
    // only after this report.
    if (s.currentState == kServiceRunning) runningAtRunning = probe.entered.WaitFor(5s);
  };
  Run();
  EXPECT_FALSE(startedAtStartPending);
  EXPECT_TRUE(runningAtRunning);
}

TEST_F(ServiceHost, StoppedIsReportedWithoutWaitingForTheWorker) {
  // The worker is held before its body can even look at the flag.
  probe.hold = true;
  Run();
  ASSERT_TRUE(probe.entered.WaitFor(5s));

  EXPECT_EQ(dispatcher.SendControl(kServiceControlStop), 0u);
  EXPECT_EQ(States().back(), Record(1, 0));
  EXPECT_FALSE(probe.finished.IsSet());

  // Released, the worker sees the cleared flag and ends by itself.
  probe.gate.Set();
  EXPECT_TRUE(probe.finished.WaitFor(5s));
}

TEST_F(ServiceHost, AWorkerThreadThatCannotBeMadeStopsTheServiceInOrder) {
  probe.refuse = true;
  EXPECT_EQ(Run(), 0);
  const std::vector<ServiceStatus> expected = {Record(2, 1), Record(1, 0, kMaxThreadsReached)};
  EXPECT_EQ(States(), expected);
  EXPECT_FALSE(Service().running);
}

// A service whose filter session cannot be opened protects nothing: it
// ends STOPPED with its own exit code, whatever it reported before, and the
// log line names the system's code.
TEST_F(ServiceHost, AFilterSessionThatCannotBeOpenedStopsTheServiceWithItsOwnCode) {
  filter->failOpen = kAccessDenied;
  EXPECT_EQ(Run(), 0);
  ASSERT_TRUE(probe.finished.WaitFor(10s));
  const std::vector<ServiceStatus> states = States();
  const ServiceStatus last = states.back();
  EXPECT_EQ(last.currentState, kServiceStopped);
  EXPECT_EQ(last.win32ExitCode, kServiceSpecificError);
  EXPECT_EQ(last.serviceSpecificExitCode, kExitNoFilterSession);
  EXPECT_FALSE(Service().running);
  EXPECT_EQ(std::count_if(states.begin(), states.end(),
                          [](const ServiceStatus& s) { return s.currentState == kServiceStopped; }),
            1);
  EXPECT_NE(test::ReadWholeFile(dir / "tarnwall.log").find("Filter session not open: " + ResultText(kAccessDenied)),
            std::string::npos);
  EXPECT_EQ(dispatcher.SendControl(kServiceControlStop), kServiceNotActive);
}

TEST_F(ServiceHost, AFailedRegistrationReportsNothingAndStartsNoWorker) {
  dispatcher.registerResult = kInvalidName;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(dispatcher.registerCalls, 1);
  EXPECT_EQ(dispatcher.ReportCount(), 0u);
  EXPECT_EQ(probe.starts, 0);
}

TEST_F(ServiceHost, ADispatcherThatCannotRunPrintsTheFailureLineAndFails) {
  for (Result code : {kFailedServiceControllerConnect, kAccessDenied, kInvalidParameter}) {
    FakeServiceDispatcher failing;
    failing.runResult = code;
    std::wostringstream out;
    EXPECT_EQ(RunServiceProgram(failing, out), 1);
    const std::wstring first = L"Failed to run service. Error: " + std::to_wstring(code) + L"\n";
    if (code == kFailedServiceControllerConnect) {
      // Started by hand: the failure line, then how the service is started.
      EXPECT_EQ(out.str().rfind(first, 0), 0u) << code;
      EXPECT_NE(out.str().find(L"tarnwall-sc start Tarnwall"), std::wstring::npos);
    } else {
      EXPECT_EQ(out.str(), first);
    }
    EXPECT_EQ(failing.registerCalls, 0);
  }
}

TEST(TarnwallServiceObject, StartsStoppedAcceptingStopOnly) {
  const char16_t name[] = u"x";
  TarnwallService service(name);
  EXPECT_EQ(service.serviceName, name);
  EXPECT_EQ(service.statusHandle, nullptr);
  EXPECT_EQ(service.status, Record(1, 0));
  EXPECT_FALSE(service.running);
}

}  // namespace
}  // namespace tarnwall
