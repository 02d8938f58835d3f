#include "platform/Privileges.h"

#include <windows.h>

#include <shellapi.h>

#include <vector>

namespace tarnwall::platform {
namespace {

class WindowsPrivileges final : public Privileges {
 public:
  bool IsAdministrator() override {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                    0, 0, 0, 0, 0, 0, &administrators)) {
      return false;
    }
    BOOL member = FALSE;
    // No token handle: the calling thread's effective token, which under UAC
    // is the filtered one unless the process was started elevated.
    const bool asked = ::CheckTokenMembership(nullptr, administrators, &member) != FALSE;
    ::FreeSid(administrators);
    return asked && member != FALSE;
  }

  Result RestartElevated(const std::u16string& path) override {
    // The buffer is sized to the path, so paths of MAX_PATH units and more
    // reach the shell whole instead of being cut.
    std::vector<wchar_t> file(path.begin(), path.end());
    file.push_back(L'\0');
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpVerb = L"runas";
    info.lpFile = file.data();
    info.nShow = SW_SHOWNORMAL;
    if (::ShellExecuteExW(&info)) return kSuccess;
    return ::GetLastError();
  }
};

}  // namespace

std::unique_ptr<Privileges> MakeSystemPrivileges() { return std::make_unique<WindowsPrivileges>(); }

}  // namespace tarnwall::platform
