// A service program on the system dispatcher whose behaviour the test
// chooses through its environment (which the manager's start passes on):
//   TW_FIXTURE_GATE    report START_PENDING, then wait for this file to exist
//                      before reporting RUNNING
//   TW_FIXTURE_ACCEPT  controls accepted while running (default 1, stop)
//   TW_FIXTURE_FAIL    report STOPPED with exit code 164 from the main
//                      function instead of running
//   TW_FIXTURE_LOG     file to which the handler appends every code it sees
//   TW_FIXTURE_STARTS  file to which every start of the program appends the
//                      process id of its parent (a supervisor, if any)
//   TW_FIXTURE_RESTARTS file to which every start appends the unexpected
//                      ends in a row before it, as the dispatcher tells them
//   TW_FIXTURE_EXIT    end before connecting to the manager
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/ServiceDispatcher.h"

namespace {

using namespace tarnwall::platform;

ServiceDispatcher* dispatcher = nullptr;
ServiceStatusHandle handle = nullptr;
ServiceStatus status;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

void Report(std::uint32_t state, std::uint32_t exitCode = 0) {
  status.currentState = state;
  status.win32ExitCode = exitCode;
  dispatcher->SetStatus(handle, status);
}

std::uint32_t Handler(std::uint32_t control, std::uint32_t, void*, void*) {
  if (const char* log = Env("TW_FIXTURE_LOG")) std::ofstream(log, std::ios::app) << control << "\n";
  if (control != kServiceControlStop) return kCallNotImplemented;
  Report(kServiceStopped);
  return kSuccess;
}

void Main(std::uint32_t, char16_t** argv) {
  if (const char* restarts = Env("TW_FIXTURE_RESTARTS")) {
    std::ofstream(restarts, std::ios::app) << dispatcher->UnexpectedEndsBeforeStart() << "\n";
  }
  Result error;
  handle = dispatcher->RegisterControlHandler(argv[0], Handler, nullptr, error);
  if (!handle) return;
  status.serviceType = kServiceWin32OwnProcess;
  status.controlsAccepted = Env("TW_FIXTURE_ACCEPT") ? std::stoul(Env("TW_FIXTURE_ACCEPT")) : kServiceAcceptStop;
  Report(kServiceStartPending);
  if (Env("TW_FIXTURE_FAIL")) {
    Report(kServiceStopped, kMaxThreadsReached);
    return;
  }
  if (const char* gate = Env("TW_FIXTURE_GATE")) {
    while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Report(kServiceRunning);
}

}  // namespace

int main() {
  if (const char* starts = Env("TW_FIXTURE_STARTS")) std::ofstream(starts, std::ios::app) << ::getppid() << "\n";
  if (Env("TW_FIXTURE_EXIT")) return 4;
  auto system = MakeSystemServiceDispatcher();
  dispatcher = system.get();
  const Result result = dispatcher->RunDispatcher(u"Fixture", Main);
  if (result != kSuccess) std::cerr << "dispatcher: " << result << "\n";
  return result == kSuccess ? 0 : 3;
}
