#include "platform/Privileges.h"

#include <windows.h>

#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/Handle.h"

namespace tarnwall::platform {
namespace {

// One argument as the C run-time splits it back (CommandLineToArgvW): quoted
// when it holds blanks or quotes or is empty, backslashes doubled before a
// quote and at the end.
std::wstring QuotedArgument(const std::u16string& argument) {
  std::wstring text(argument.begin(), argument.end());
  if (!text.empty() && text.find_first_of(L" \t\n\v\"") == std::wstring::npos) return text;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

class WindowsPrivileges final : public Privileges {
 public:
  bool IsAdministrator() override {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID raw = nullptr;
    if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                    0, 0, &raw)) {
      return false;
    }
    const windows::UniqueSid administrators(raw);
    BOOL member = FALSE;
    // No token handle: the calling thread's effective token, which under UAC
    // is the filtered one unless the process was started elevated.
    return ::CheckTokenMembership(nullptr, administrators.get(), &member) != FALSE && member != FALSE;
  }

  Result RestartElevated(const std::u16string& path, const std::vector<std::u16string>& arguments) override {
    // The buffer is sized to the path, so paths of MAX_PATH units and more
    // reach the shell whole instead of being cut.
    std::vector<wchar_t> file(path.begin(), path.end());
    file.push_back(L'\0');
    std::wstring parameters;
    for (const std::u16string& argument : arguments) {
      if (!parameters.empty()) parameters.push_back(L' ');
      parameters += QuotedArgument(argument);
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpVerb = L"runas";
    info.lpFile = file.data();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (::ShellExecuteExW(&info)) return kSuccess;
    return ::GetLastError();
  }

  // The shell returns only once the consent prompt has been answered, so a
  // refusal is already RestartElevated's result.
  std::optional<Result> RestartFailure() override { return std::nullopt; }

  Result OpenAsLoggedOnUser(const std::string& url) override {
    if (url.rfind("https://", 0) != 0) return kInvalidParameter;
    return kCallNotImplemented;
  }
};

}  // namespace

std::unique_ptr<Privileges> MakeSystemPrivileges() { return std::make_unique<WindowsPrivileges>(); }

}  // namespace tarnwall::platform
