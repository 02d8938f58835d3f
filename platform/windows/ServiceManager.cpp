// The service manager client on advapi32: every call maps one to one onto
// the system's, and a failed call answers with GetLastError.
#include "platform/ServiceManager.h"

#include <windows.h>

#include <string>

#include "platform/windows/ServiceStatusRecord.h"

// <windows.h> maps OpenService to OpenServiceW; here it is our member's name.
#undef OpenService

namespace tarnwall::platform {

namespace {

class ScHandle final : public ServiceHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : handle(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() override {
    if (handle) ::CloseServiceHandle(handle);
  }
  SC_HANDLE handle;
};

SC_HANDLE Raw(ServiceHandle& h) {
  auto* sc = dynamic_cast<ScHandle*>(&h);
  return sc ? sc->handle : nullptr;
}

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

using windows::FromSystemStatus;

class WindowsServiceManagerClient final : public ServiceManagerClient {
 public:
  std::unique_ptr<ServiceHandle> OpenManager(std::uint32_t access, Result& error) override {
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
    if (h == nullptr) {
      error = ::GetLastError();
      return nullptr;
    }
    error = kSuccess;
    return std::make_unique<ScHandle>(h);
  }

  std::unique_ptr<ServiceHandle> OpenService(ServiceHandle& manager, const std::u16string& name, std::uint32_t access,
                                             Result& error) override {
    SC_HANDLE m = Raw(manager);
    if (m == nullptr) {
      error = kInvalidHandle;
      return nullptr;
    }
    SC_HANDLE h = ::OpenServiceW(m, Wide(name), access);
    if (h == nullptr) {
      error = ::GetLastError();
      return nullptr;
    }
    error = kSuccess;
    return std::make_unique<ScHandle>(h);
  }

  Result QueryStatus(ServiceHandle& service, ServiceStatus& status) override {
    SERVICE_STATUS s{};
    if (!::QueryServiceStatus(Raw(service), &s)) return ::GetLastError();
    status = FromSystemStatus(s);
    return kSuccess;
  }

  Result QueryStatusProcess(ServiceHandle& service, ServiceStatus& status, std::uint32_t& processId) override {
    processId = 0;
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(Raw(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s,
                                &needed)) {
      return ::GetLastError();
    }
    status = FromSystemStatus(s);
    processId = s.dwProcessId;
    return kSuccess;
  }

  Result Start(ServiceHandle& service) override {
    return ::StartServiceW(Raw(service), 0, nullptr) ? kSuccess : ::GetLastError();
  }

  Result Control(ServiceHandle& service, std::uint32_t control, ServiceStatus& status) override {
    SERVICE_STATUS s{};
    if (::ControlService(Raw(service), control, &s)) {
      status = FromSystemStatus(s);
      return kSuccess;
    }
    const Result error = ::GetLastError();
    // The system writes the service's latest status on these failures only;
    // after any other the record holds nothing of the service's.
    if (error == kInvalidServiceControl || error == kServiceCannotAcceptControl || error == kServiceNotActive) {
      status = FromSystemStatus(s);
    }
    return error;
  }

  Result Create(ServiceHandle& manager, const std::u16string& name, const std::filesystem::path& binary) override {
    // The image path is quoted so that a path with spaces names one file.
    const std::wstring command = L"\"" + binary.wstring() + L"\"";
    SC_HANDLE h = ::CreateServiceW(Raw(manager), Wide(name), Wide(name), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (h == nullptr) return ::GetLastError();
    ::CloseServiceHandle(h);
    return kSuccess;
  }

  Result Delete(ServiceHandle& service) override {
    return ::DeleteService(Raw(service)) ? kSuccess : ::GetLastError();
  }
};

}  // namespace

std::unique_ptr<ServiceManagerClient> MakeSystemServiceManagerClient() {
  return std::make_unique<WindowsServiceManagerClient>();
}

}  // namespace tarnwall::platform
