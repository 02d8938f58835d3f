// The dispatcher on advapi32. The system calls its service main function and
// control handler with the WINAPI calling convention and wide strings, so
// both go through trampolines that call the portable functions.
#include "platform/ServiceDispatcher.h"

#include <windows.h>

#include "platform/windows/ServiceStatusRecord.h"

namespace tarnwall::platform {

namespace {

// The one entry of the service table; set before the dispatcher runs.
ServiceMainFunction tableMain = nullptr;

void WINAPI MainTrampoline(DWORD argc, LPWSTR* argv) {
  tableMain(argc, reinterpret_cast<char16_t**>(argv));
}

// A registered handler and its context. Lives as long as the process, as the
// registration does.
struct HandlerBinding {
  ServiceControlHandlerFunction handler;
  void* context;
};

DWORD WINAPI HandlerTrampoline(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  auto* binding = static_cast<HandlerBinding*>(context);
  return binding->handler(control, eventType, eventData, binding->context);
}

class WindowsServiceDispatcher final : public ServiceDispatcher {
 public:
  Result RunDispatcher(const char16_t* serviceName, ServiceMainFunction serviceMain) override {
    if (serviceName == nullptr || serviceMain == nullptr) return kInvalidParameter;
    tableMain = serviceMain;
    SERVICE_TABLE_ENTRYW table[] = {
        {const_cast<LPWSTR>(reinterpret_cast<const wchar_t*>(serviceName)), MainTrampoline},
        {nullptr, nullptr},
    };
    return ::StartServiceCtrlDispatcherW(table) ? kSuccess : ::GetLastError();
  }

  ServiceStatusHandle RegisterControlHandler(const char16_t* serviceName, ServiceControlHandlerFunction handler,
                                             void* context, Result& error) override {
    auto* binding = new HandlerBinding{handler, context};
    SERVICE_STATUS_HANDLE h =
        ::RegisterServiceCtrlHandlerExW(reinterpret_cast<const wchar_t*>(serviceName), HandlerTrampoline, binding);
    if (h == nullptr) {
      error = ::GetLastError();
      delete binding;
      return nullptr;
    }
    error = kSuccess;
    return reinterpret_cast<ServiceStatusHandle>(h);
  }

  Result SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
    SERVICE_STATUS s = windows::ToSystemStatus(status);
    return ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &s) ? kSuccess : ::GetLastError();
  }
};

}  // namespace

std::unique_ptr<ServiceDispatcher> MakeSystemServiceDispatcher() {
  return std::make_unique<WindowsServiceDispatcher>();
}

}  // namespace tarnwall::platform
