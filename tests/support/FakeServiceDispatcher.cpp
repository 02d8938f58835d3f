/*
 * Plays the service manager's side of a service inside the test process. Running the dispatcher
 * calls the service main function directly on the caller's thread, registering stores a handler
 * with its context, and sending a control calls that handler back with the stored context.
 * Reported statuses are kept under a mutex, so a service may report from another thread while the
 * test reads copies. The other recorded fields have no lock and are to be read when no call that
 * writes them is running.
 */
#include "tests/support/FakeServiceDispatcher.h"

#include <ostream>

namespace tarnwall::test {

using namespace platform;

namespace {
// Any non-null value will do; the double checks that reports carry it.
ServiceStatusHandle FakeHandle() { return reinterpret_cast<ServiceStatusHandle>(static_cast<std::uintptr_t>(0x5a17)); }
}  // namespace

Result FakeServiceDispatcher::RunDispatcher(const char16_t* serviceName, ServiceMainFunction serviceMain) {
  ++runCalls;
  tableName = serviceName ? serviceName : u"";
  tableMain = serviceMain;
  // The call is recorded even when it is set to fail; the service main function does not run then.
  if (runResult != kSuccess) return runResult;
  // The manager's argument block: argv[0] is the service name, and it
  // outlives the service main function.
  argumentName = tableName;
  // The vector points into argumentName, so both are members and stay valid after this call
  // returns, until the next run. The closing null is not counted: two entries, but argc is 1.
  argumentVector = {argumentName.data(), nullptr};
  serviceMain(1, argumentVector.data());
  return kSuccess;
}

ServiceStatusHandle FakeServiceDispatcher::RegisterControlHandler(const char16_t* serviceName,
                                                                  ServiceControlHandlerFunction h, void* c,
                                                                  Result& error) {
  ++registerCalls;
  registeredName = serviceName ? serviceName : u"";
  context = c;
  if (registerResult != kSuccess) {
    error = registerResult;
    return nullptr;
  }
  handler = h;
  error = kSuccess;
  return FakeHandle();
}

Result FakeServiceDispatcher::SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  {
    std::lock_guard lock(mutex);
    reports.push_back({handle, status});
  }
  // Called after the lock is released, so the callback may call Reports or ReportCount without
  // deadlocking.
  if (onReport) onReport(status);
  // A report with a foreign handle is refused only here, after it has been recorded.
  return handle == FakeHandle() ? kSuccess : kInvalidHandle;
}

std::uint32_t FakeServiceDispatcher::SendControl(std::uint32_t control) {
  if (handler == nullptr) return kServiceCannotAcceptControl;
  return handler(control, 0, nullptr, context);
}

std::vector<FakeServiceDispatcher::Report> FakeServiceDispatcher::Reports() const {
  std::lock_guard lock(mutex);
  return reports;
}

std::size_t FakeServiceDispatcher::ReportCount() const {
  std::lock_guard lock(mutex);
  return reports.size();
}

}  // namespace tarnwall::test

namespace tarnwall::platform {

bool operator==(const ServiceStatus& a, const ServiceStatus& b) {
  return a.serviceType == b.serviceType && a.currentState == b.currentState &&
         a.controlsAccepted == b.controlsAccepted && a.win32ExitCode == b.win32ExitCode &&
         a.serviceSpecificExitCode == b.serviceSpecificExitCode && a.checkPoint == b.checkPoint &&
         a.waitHint == b.waitHint;
}

void PrintTo(const ServiceStatus& s, std::ostream* os) {
  std::ostream& out = *os;
  out << "{type " << s.serviceType << ", state " << s.currentState << ", accepted " << s.controlsAccepted << ", exit "
      << s.win32ExitCode << ", specific " << s.serviceSpecificExitCode << ", check point " << s.checkPoint
      << ", wait hint " << s.waitHint << "}";
}

}  // namespace tarnwall::platform
