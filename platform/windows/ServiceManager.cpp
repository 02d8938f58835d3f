// The service manager client on advapi32: every call maps one to one onto
// the system's, and a failed call answers with GetLastError.
#include "platform/ServiceManager.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/windows/Handle.h"
#include "platform/windows/ServiceStatusRecord.h"

// <windows.h> maps OpenService to OpenServiceW; here it is our member's name.
#undef OpenService

namespace tarnwall::platform {

namespace {

using windows::UniqueRegistryKey;
using windows::UniqueServiceHandle;

// The one concrete ServiceHandle this client hands out, for the manager and for services alike.
// Callers hold it as the portable base, and Raw and NameOf get back to it by dynamic_cast.
class ScHandle final : public ServiceHandle {
 public:
  // The manager's handle is made without a name; an empty name also rules out the registry route
  // for failure actions.
  explicit ScHandle(UniqueServiceHandle h, std::wstring n = {}) : handle(std::move(h)), name(std::move(n)) {}
  UniqueServiceHandle handle;
  std::wstring name;  // a service's, as it was opened
};

// Returns a reference, so a handle of another type is answered with a static empty string that
// outlives the call.
const std::wstring& NameOf(ServiceHandle& h) {
  static const std::wstring none;
  auto* sc = dynamic_cast<ScHandle*>(&h);
  return sc ? sc->name : none;
}

// Where the service control manager keeps a service's failure actions: the
// values FailureActions (SERVICE_FAILURE_ACTIONS in its self-relative form:
// reset period, reboot message, command, action count, then the actions at
// offset 20, each type and delay) and FailureActionsOnNonCrashFailures of the
// service's key. Used only by a manager that knows the registration but not
// the configuration levels of the failure actions (ERROR_INVALID_LEVEL), so
// that the registration carries them all the same.
constexpr DWORD kFailureActionsOffset = 20;

// Registry functions return their error code instead of setting the last error, so the code is
// passed back as it came. On failure the key is left empty.
LONG OpenServiceKey(const std::wstring& name, REGSAM access, UniqueRegistryKey& key) {
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
  HKEY raw = nullptr;
  const LONG r = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &raw);
  key.reset(r == ERROR_SUCCESS ? raw : nullptr);
  return r;
}

// Stores the failure actions straight in the service's key, which needs only KEY_SET_VALUE.
// Configure turns to it when the manager refuses the level.
Result WriteStoredFailureActions(const std::wstring& name, const ServiceConfig& config) {
  UniqueRegistryKey key;
  LONG r = OpenServiceKey(name, KEY_SET_VALUE, key);
  if (r != ERROR_SUCCESS) return static_cast<Result>(r);
  // Five DWORDs of header make the 20 bytes of the offset. One action of type 1 after 60000 ms
  // gives {reset, 0, 0, 1, 20, 1, 60000}, 28 bytes; without actions the count and the offset are
  // both 0.
  std::vector<DWORD> blob{config.resetPeriodSeconds, 0, 0, static_cast<DWORD>(config.actions.size()),
                          config.actions.empty() ? 0 : kFailureActionsOffset};
  for (const auto& a : config.actions) {
    blob.push_back(a.type);
    blob.push_back(a.delayMs);
  }
  const DWORD flag = config.failureActionsOnNonCrash ? 1 : 0;
  r = ::RegSetValueExW(key.get(), L"FailureActions", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                       static_cast<DWORD>(blob.size() * sizeof(DWORD)));
  // The flag is written only after the actions are stored; if it fails, the actions remain and its
  // error is returned.
  if (r == ERROR_SUCCESS) {
    r = ::RegSetValueExW(key.get(), L"FailureActionsOnNonCrashFailures", 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&flag), sizeof flag);
  }
  return static_cast<Result>(r);
}

// The counterpart of WriteStoredFailureActions. Only a key that cannot be opened is an error:
// values that are absent read as no actions, a reset period of 0 and a false flag.
Result ReadStoredFailureActions(const std::wstring& name, ServiceConfig& config) {
  UniqueRegistryKey key;
  LONG r = OpenServiceKey(name, KEY_QUERY_VALUE, key);
  if (r != ERROR_SUCCESS) return static_cast<Result>(r);
  // Room for the header and 64 actions of two DWORDs each: 133 DWORDs, 532 bytes.
  std::vector<DWORD> blob(5 + 2 * 64, 0);
  DWORD size = static_cast<DWORD>(blob.size() * sizeof(DWORD));
  r = ::RegQueryValueExW(key.get(), L"FailureActions", nullptr, nullptr, reinterpret_cast<BYTE*>(blob.data()), &size);
  DWORD flag = 0, flagSize = sizeof flag;
  const LONG f = ::RegQueryValueExW(key.get(), L"FailureActionsOnNonCrashFailures", nullptr, nullptr,
                                    reinterpret_cast<BYTE*>(&flag), &flagSize);
  key.reset();
  config.actions.clear();
  config.resetPeriodSeconds = 0;
  // A value shorter than the header is ignored; the test also keeps the subtraction of 5 below
  // from wrapping around.
  if (r == ERROR_SUCCESS && size >= 5 * sizeof(DWORD)) {
    config.resetPeriodSeconds = blob[0];
    // The stored count is capped by the bytes really read: 28 bytes are 7 DWORDs, so (7 - 5) / 2
    // allows one action even if the header claims more. Actions are taken from right behind the
    // header, whatever offset it names.
    const DWORD count = std::min<DWORD>(blob[3], (size / sizeof(DWORD) - 5) / 2);
    for (DWORD i = 0; i < count; ++i) config.actions.push_back({blob[5 + 2 * i], blob[6 + 2 * i]});
  }
  config.failureActionsOnNonCrash = f == ERROR_SUCCESS && flag != 0;
  return kSuccess;
}

// Null for a handle that is not a ScHandle. Some callers test for that; the others pass it on and
// report the system call's failure.
SC_HANDLE Raw(ServiceHandle& h) {
  auto* sc = dynamic_cast<ScHandle*>(&h);
  return sc ? sc->handle.get() : nullptr;
}

// wchar_t has 16 bits on Windows, so the units are reread in place. The pointer is valid only
// while the string lives unchanged.
const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
// Copies up to the terminator; the pointer must not be null, so callers test optional strings
// first.
std::u16string Text(const wchar_t* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

using windows::FromSystemStatus;

class WindowsServiceManagerClient final : public ServiceManagerClient {
 public:
  std::unique_ptr<ServiceHandle> OpenManager(std::uint32_t access, Result& error) override {
    // The two nulls select the local machine and its active services database.
    UniqueServiceHandle h(::OpenSCManagerW(nullptr, nullptr, access));
    if (!h) {
      error = ::GetLastError();
      return nullptr;
    }
    error = kSuccess;
    return std::make_unique<ScHandle>(std::move(h));
  }

  std::unique_ptr<ServiceHandle> OpenService(ServiceHandle& manager, const std::u16string& name, std::uint32_t access,
                                             Result& error) override {
    SC_HANDLE m = Raw(manager);
    if (m == nullptr) {
      error = kInvalidHandle;
      return nullptr;
    }
    UniqueServiceHandle h(::OpenServiceW(m, Wide(name), access));
    if (!h) {
      error = ::GetLastError();
      return nullptr;
    }
    error = kSuccess;
    // The name is copied into the handle because Configure and QueryConfig may need it later to
    // find the service's registry key.
    return std::make_unique<ScHandle>(std::move(h), Wide(name));
  }

  Result QueryStatus(ServiceHandle& service, ServiceStatus& status) override {
    SERVICE_STATUS s{};
    if (!::QueryServiceStatus(Raw(service), &s)) return ::GetLastError();
    status = FromSystemStatus(s);
    return kSuccess;
  }

  Result QueryStatusProcess(ServiceHandle& service, ServiceStatus& status, std::uint32_t& processId) override {
    // Cleared first, so a failed query leaves 0 here, while status keeps what the caller had in
    // it.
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

  // Passes no arguments to the service. Success means the start was accepted; the service may
  // still be in its start-pending state.
  Result Start(ServiceHandle& service) override {
    return ::StartServiceW(Raw(service), 0, nullptr) ? kSuccess : ::GetLastError();
  }

  Result Control(ServiceHandle& service, std::uint32_t control, ServiceStatus& status) override {
    SERVICE_STATUS s{};
    if (::ControlService(Raw(service), control, &s)) {
      status = FromSystemStatus(s);
      return kSuccess;
    }
    // Taken at once, before another call can replace the thread's last error.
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
    // The service name doubles as display name until Configure sets another. The null account
    // means LocalSystem. The new handle closes on return, so a caller opens the service again to
    // configure or start it.
    const UniqueServiceHandle h(::CreateServiceW(Raw(manager), Wide(name), Wide(name), SERVICE_ALL_ACCESS,
                                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                                 command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    return h ? kSuccess : ::GetLastError();
  }

  // Only marks the service for deletion; the manager removes it once it has stopped and the open
  // handles to it are closed.
  Result Delete(ServiceHandle& service) override { return ::DeleteService(Raw(service)) ? kSuccess : ::GetLastError(); }

  // The restart actions need SERVICE_START on the handle as well.
  Result Configure(ServiceHandle& service, const ServiceConfig& config) override {
    SC_HANDLE h = Raw(service);
    if (h == nullptr) return kInvalidHandle;
    // SERVICE_NO_CHANGE and the nulls keep the current settings, so this sets the start type and,
    // unless it is empty, the display name.
    if (!::ChangeServiceConfigW(h, SERVICE_NO_CHANGE, config.startType, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr,
                                config.displayName.empty() ? nullptr : Wide(config.displayName))) {
      return ::GetLastError();
    }
    // The record takes a writable pointer, hence the local copy. It is never null: an empty
    // description removes the present one instead of keeping it.
    std::wstring description(config.description.begin(), config.description.end());
    SERVICE_DESCRIPTIONW text{description.data()};
    if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &text)) return ::GetLastError();
    std::vector<SC_ACTION> actions;
    for (const auto& a : config.actions) actions.push_back({static_cast<SC_ACTION_TYPE>(a.type), a.delayMs});
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = config.resetPeriodSeconds;
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.empty() ? nullptr : actions.data();
    SERVICE_FAILURE_ACTIONS_FLAG flag{config.failureActionsOnNonCrash ? TRUE : FALSE};
    // If the first call fails the flag is not tried; the registry route then writes both, so
    // either failure can end there.
    if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ||
        !::ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      const Result error = ::GetLastError();
      // The route is only for a manager that does not know the level, and needs the name kept by
      // OpenService; any other error is the caller's.
      if (error != kInvalidLevel || NameOf(service).empty()) return error;
      return WriteStoredFailureActions(NameOf(service), config);
    }
    return kSuccess;
  }

  // Gathers everything in a local record and moves it to config at the end, so a failure halfway
  // leaves the caller's record untouched.
  Result QueryConfig(ServiceHandle& service, ServiceConfig& config) override {
    SC_HANDLE h = Raw(service);
    if (h == nullptr) return kInvalidHandle;
    std::vector<BYTE> buffer;
    // Calls twice: with no buffer to learn the size, then with one of that size. Each use refills
    // the same buffer, so pointers into it, strings included, are dead after the next query; their
    // contents are copied out before that.
    const auto query = [&](auto call) -> Result {
      DWORD needed = 0;
      call(nullptr, 0, &needed);
      const DWORD first = ::GetLastError();
      // The sizing call is expected to fail for want of room; any other error is the query's real
      // answer.
      if (first != ERROR_INSUFFICIENT_BUFFER) return first;
      buffer.assign(needed, 0);
      return call(buffer.data(), needed, &needed) ? kSuccess : ::GetLastError();
    };
    Result r = query([&](BYTE* b, DWORD n, DWORD* needed) {
      return ::QueryServiceConfigW(h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), n, needed);
    });
    if (r != kSuccess) return r;
    const auto* main = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    ServiceConfig out;
    out.startType = main->dwStartType;
    if (main->lpDisplayName != nullptr) out.displayName = Text(main->lpDisplayName);
    const auto second = [&](DWORD level) {
      return query([&](BYTE* b, DWORD n, DWORD* needed) { return ::QueryServiceConfig2W(h, level, b, n, needed); });
    };
    if ((r = second(SERVICE_CONFIG_DESCRIPTION)) != kSuccess) return r;
    const auto* text = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
    if (text->lpDescription != nullptr) out.description = Text(text->lpDescription);
    // Not returned at once like the others: an unknown level leads to the registry instead.
    r = second(SERVICE_CONFIG_FAILURE_ACTIONS);
    if (r == kInvalidLevel && !NameOf(service).empty()) {
      // This reads the non-crash flag too, so the flag's own level is not queried on this path.
      if ((r = ReadStoredFailureActions(NameOf(service), out)) != kSuccess) return r;
      config = std::move(out);
      return kSuccess;
    }
    if (r != kSuccess) return r;
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    out.resetPeriodSeconds = failure->dwResetPeriod;
    for (DWORD i = 0; i < failure->cActions; ++i) {
      out.actions.push_back({static_cast<std::uint32_t>(failure->lpsaActions[i].Type), failure->lpsaActions[i].Delay});
    }
    if ((r = second(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)) != kSuccess) return r;
    out.failureActionsOnNonCrash =
        reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())->fFailureActionsOnNonCrashFailures !=
        FALSE;
    config = std::move(out);
    return kSuccess;
  }
};

}  // namespace

std::unique_ptr<ServiceManagerClient> MakeSystemServiceManagerClient() {
  return std::make_unique<WindowsServiceManagerClient>();
}

}  // namespace tarnwall::platform
