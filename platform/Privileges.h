// Administrator rights of the running program, and its restart with them.
//
// Windows: membership of the built-in Administrators group in the effective
// token (AllocateAndInitializeSid, CheckTokenMembership, FreeSid), and
// ShellExecuteExW with the verb "runas".
// Linux: an effective user id of 0, and a restart through pkexec (Debian's
// package pkexec) where the host has it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace tarnwall::platform {

// An elevation that failed because the system had no one to ask for
// consent: a code of the application's own (Win32 has none for it).
inline constexpr Result kNoAuthenticationAgent = kCustomerCode | 0x10000;
// A program with administrator rights that knows of no logged-on user who
// lent them (started by sudo, or in a root login): ERROR_NO_SUCH_LOGON_SESSION.
inline constexpr Result kNoLoggedOnUser = 1312;

class Privileges {
 public:
  virtual ~Privileges() = default;

  // True exactly when the calling thread runs with administrator rights; a
  // question the system cannot answer counts as no rights. Under User Account
  // Control a filtered (not elevated) token counts as no rights.
  virtual bool IsAdministrator() = 0;

  // Asks the system to start the program at `path` again, with administrator
  // rights and `arguments` (each passed as one argument, whatever it holds),
  // shown normally; the new process is not waited for. Paths of any length
  // are passed whole. Returns 0 once the start is under way; otherwise the
  // reason, e.g. 1223 (cancelled) when the user refused the consent prompt,
  // or 2 when no way to elevate exists here.
  virtual Result RestartElevated(const std::u16string& path, const std::vector<std::u16string>& arguments) = 0;

  // After a RestartElevated that returned 0: nullopt while the system may
  // still start the program (its consent prompt is open, or the program
  // runs); the code once it is known that the restart came to nothing:
  // 1223 when the user dismissed the prompt, 5 when authorisation was
  // refused, kNoAuthenticationAgent when nobody could be asked (Linux: no
  // polkit authentication agent in the session), 1067 when the started
  // program ended. Where the system answers
  // the prompt inside RestartElevated (Windows), always nullopt. Never
  // blocks.
  virtual std::optional<Result> RestartFailure() = 0;

  // Opens the https address `url` in the browser of the user who is logged
  // on, when this program runs with rights that user lent it (a browser
  // must not run with them). 0 once the browser is being started as that
  // user; 120 when the program runs as the user anyway, or the system has
  // no way to tell who lent the rights (the caller opens it itself);
  // kNoLoggedOnUser when it runs with administrator rights and no user is
  // known to have lent them (the caller opens nothing); 87 for anything but
  // an https address; another code when the start failed.
  // Linux: after pkexec (PKEXEC_UID), runuser starts xdg-open as that user;
  // as root without PKEXEC_UID (sudo, a root login), kNoLoggedOnUser.
  // Windows: 120 (the shell cannot be asked to start it unelevated here).
  virtual Result OpenAsLoggedOnUser(const std::string& url) = 0;
};

// The running system's rights and elevation.
std::unique_ptr<Privileges> MakeSystemPrivileges();

}  // namespace tarnwall::platform
