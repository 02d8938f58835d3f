// A service manager double: services by name with a status the test sets,
// every call recorded, faults injected. The shared State stays with the test
// after the client has been handed to its user; every access is under its
// mutex, so the polling thread and the test thread may use it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"

namespace tarnwall::test {

class FakeServiceManager final : public platform::ServiceManagerClient {
 public:
  struct State {
    std::mutex mutex;
    // Installed services and their current state (1..7, or any value).
    std::map<std::u16string, std::uint32_t> services;
    // Non-zero: OpenManager fails with this code.
    platform::Result openManagerError = platform::kSuccess;
    // Non-zero: OpenService with an access other than query fails with this
    // code (no rights to start or stop).
    platform::Result controlAccessError = platform::kSuccess;
    // Non-zero: Start and a stop control fail with this code and change
    // nothing (the manager's own refusal, e.g. a start that timed out).
    platform::Result actionError = platform::kSuccess;
    // What a start and a stop move the service to.
    std::uint32_t stateAfterStart = platform::kServiceRunning;
    std::uint32_t stateAfterStop = platform::kServiceStopped;
    // The exit codes every query reports (those of the service's last stop).
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;

    std::vector<std::uint32_t> managerAccess;  // one entry per OpenManager
    std::vector<std::pair<std::u16string, std::uint32_t>> serviceOpens;
    int queries = 0;
    int starts = 0;
    int stops = 0;
    int openHandles = 0;  // handles handed out and not yet closed

    void SetState(const std::u16string& name, std::uint32_t state);
    int Queries();
    std::vector<std::uint32_t> ManagerAccess();
    int OpenHandles();
  };

  explicit FakeServiceManager(std::shared_ptr<State> state);

  std::unique_ptr<platform::ServiceHandle> OpenManager(std::uint32_t access, platform::Result& error) override;
  std::unique_ptr<platform::ServiceHandle> OpenService(platform::ServiceHandle& manager, const std::u16string& name,
                                                       std::uint32_t access, platform::Result& error) override;
  platform::Result QueryStatus(platform::ServiceHandle& service, platform::ServiceStatus& status) override;
  platform::Result Start(platform::ServiceHandle& service) override;
  platform::Result Control(platform::ServiceHandle& service, std::uint32_t control,
                           platform::ServiceStatus& status) override;
  platform::Result Create(platform::ServiceHandle& manager, const std::u16string& name,
                          const std::filesystem::path& binary) override;
  platform::Result Delete(platform::ServiceHandle& service) override;

 private:
  std::shared_ptr<State> state;
};

}  // namespace tarnwall::test
