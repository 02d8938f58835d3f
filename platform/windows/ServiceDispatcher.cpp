// The dispatcher on advapi32. The system calls its service main function and
// control handler with the WINAPI calling convention and wide strings, so
// both go through trampolines that call the portable functions.
#include "platform/ServiceDispatcher.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "platform/windows/Handle.h"
#include "platform/windows/ServiceStatusRecord.h"

namespace tarnwall::platform {

namespace {

// The one entry of the service table; set before the dispatcher runs.
ServiceMainFunction tableMain = nullptr;

void WINAPI MainTrampoline(DWORD argc, LPWSTR* argv) { tableMain(argc, reinterpret_cast<char16_t**>(argv)); }

// A registered handler and its context. Lives as long as the process, as the
// registration does.
struct HandlerBinding {
  ServiceControlHandlerFunction handler;
  void* context;
};

// The thread on which the system last called the control handler, and how
// many handler calls are under way. Windows calls the handler on the thread
// inside StartServiceCtrlDispatcherW, which sends the handler's answer to the
// manager before it returns. Wine calls it on a thread of its own and lets
// StartServiceCtrlDispatcherW return as soon as the service reports
// SERVICE_STOPPED, which the stop handler does before it returns: a process
// that ended then would take the unsent answer with it, and the manager's
// ControlService would fail with ERROR_BROKEN_PIPE (109).
std::atomic<DWORD> controlThread{0};
std::atomic<int> handlerCalls{0};

DWORD WINAPI HandlerTrampoline(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  controlThread.store(::GetCurrentThreadId());
  ++handlerCalls;
  auto* binding = static_cast<HandlerBinding*>(context);
  const DWORD result = binding->handler(control, eventType, eventData, binding->context);
  --handlerCalls;
  return result;
}

// Returns once the manager has the answer of the last control handler call.
// A control thread other than the dispatcher's caller has sent it when it is
// back in its blocking read of the next control (CancelSynchronousIo finds
// that read; between the handler's return and the read it finds nothing) or
// when it has ended. The cancelled read ends that thread, which has nothing
// left to serve: the service has stopped. Each turn waits on that evidence
// alone, never on a clock.
void AwaitControlAnswerSent() {
  const DWORD id = controlThread.load();
  if (id == 0 || id == ::GetCurrentThreadId()) return;
  while (handlerCalls.load() != 0) ::Sleep(1);
  const windows::UniqueHandle thread = windows::OwnHandle(::OpenThread(SYNCHRONIZE | THREAD_TERMINATE, FALSE, id));
  if (!thread) return;  // ended already
  while (::WaitForSingleObject(thread.get(), 0) == WAIT_TIMEOUT) {
    if (::CancelSynchronousIo(thread.get())) return;
    // Anything but "no read under way" means the system cannot tell us;
    // then the process ends as it would without this wait.
    if (::GetLastError() != ERROR_NOT_FOUND) return;
    ::Sleep(1);
  }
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
    if (!::StartServiceCtrlDispatcherW(table)) return ::GetLastError();
    AwaitControlAnswerSent();
    return kSuccess;
  }

  ServiceStatusHandle RegisterControlHandler(const char16_t* serviceName, ServiceControlHandlerFunction handler,
                                             void* context, Result& error) override {
    auto binding = std::make_unique<HandlerBinding>(HandlerBinding{handler, context});
    SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(reinterpret_cast<const wchar_t*>(serviceName),
                                                              HandlerTrampoline, binding.get());
    if (h == nullptr) {
      error = ::GetLastError();
      return nullptr;
    }
    binding.release();  // the registration's from here on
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
