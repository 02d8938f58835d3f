// What the host service manager trusts before it runs a program as root:
// the folders it makes itself have the modes it gives them, whatever the
// caller's umask, and a program or registration counts only when nobody but
// root could have put it there or changed it since.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/Result.h"

namespace tarnwall::platform::hostsm {

// Makes `dir` and every missing folder above it, each new one with exactly
// `mode` (the umask does not apply). A folder that exists already is left
// as it is: CheckTrustedPath judges it. kSuccess, or the errno's code.
Result MakeDirectories(const std::filesystem::path& dir, mode_t mode);

// Whether `path` (a file or a folder, not followed if it is a link: pass a
// canonical path) and every folder above it up to the root are owned by root
// and writable by nobody else. A folder that others may write counts as safe
// only when it is root's and sticky (as /tmp): there only an entry's owner
// may remove or rename it. False with `problem` saying which path fails and
// why ("/srv/x is writable by its group").
bool CheckTrustedPath(const std::filesystem::path& path, std::string& problem);

}  // namespace tarnwall::platform::hostsm
