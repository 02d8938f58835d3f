// A service dispatcher double: records the table it is run with, the handler
// registrations and every reported status, and delivers controls to the
// registered handler on the test's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ServiceDispatcher.h"

namespace tarnwall::test {

class FakeServiceDispatcher final : public platform::ServiceDispatcher {
 public:
  struct Report {
    platform::ServiceStatusHandle handle;
    platform::ServiceStatus status;
  };

  // What RunDispatcher does: fail with `runResult` when it is not 0;
  // otherwise call the service main function with the argument vector
  // {serviceName} on the calling thread and return 0.
  platform::Result runResult = 0;
  // What RegisterControlHandler does: fail with this code when it is not 0.
  platform::Result registerResult = 0;
  // Called inside SetStatus after the report is recorded (on the reporting
  // thread).
  std::function<void(const platform::ServiceStatus&)> onReport;

  platform::Result RunDispatcher(const char16_t* serviceName, platform::ServiceMainFunction serviceMain) override;
  platform::ServiceStatusHandle RegisterControlHandler(const char16_t* serviceName,
                                                       platform::ServiceControlHandlerFunction handler, void* context,
                                                       platform::Result& error) override;
  platform::Result SetStatus(platform::ServiceStatusHandle handle, const platform::ServiceStatus& status) override;

  // Calls the registered handler as the manager would; 1061 when none is.
  std::uint32_t SendControl(std::uint32_t control);

  std::vector<Report> Reports() const;
  std::size_t ReportCount() const;

  // What the dispatcher saw.
  std::u16string tableName;
  platform::ServiceMainFunction tableMain = nullptr;
  int runCalls = 0;
  int registerCalls = 0;
  std::u16string registeredName;
  platform::ServiceControlHandlerFunction handler = nullptr;
  void* context = nullptr;  // the registered context, also on a failed registration
  // argv[0] of the argument block handed to the service main function (null
  // before a run): its address, for tests that the service keeps no copy.
  const char16_t* HandedServiceName() const { return argumentVector.empty() ? nullptr : argumentVector[0]; }

 private:
  mutable std::mutex mutex;
  std::vector<Report> reports;
  std::u16string argumentName;
  std::vector<char16_t*> argumentVector;
};

}  // namespace tarnwall::test

namespace tarnwall::platform {
// Field-by-field equality and printing, for readable expectations.
bool operator==(const ServiceStatus& a, const ServiceStatus& b);
void PrintTo(const ServiceStatus& s, std::ostream* out);
}  // namespace tarnwall::platform
