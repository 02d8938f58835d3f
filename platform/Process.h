// Start of a program as a process of its own, not waited for and not tracked.
//
// Windows: CreateProcessW with the command line in a writable buffer, no
// inherited handles, the caller's environment and directory; both returned
// handles are closed at once.
// Linux: posix_spawn of the held file in a session of its own, with the
// arguments the Windows run-time would split from the same command line; a
// thread of ours reaps the child when it ends, so no zombie is left and no
// process-wide SIGCHLD handling is touched.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Result.h"

namespace tarnwall::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts the program in `program` with `commandLine`, whose first argument
  // (quoted when it holds blanks) is the program's path. 0 when the process
  // was created; the code of the failure otherwise.
  virtual Result StartDetached(const PinnedFile& program, const std::u16string& commandLine) = 0;
};

std::unique_ptr<ProcessLauncher> MakeSystemProcessLauncher();

// Splits a command line into arguments by the rules of the Windows C run-time
// (CommandLineToArgvW): the program name runs to the closing quote, or to the
// first blank when it is not quoted; in the other arguments blanks separate,
// quotes group, 2n backslashes before a quote give n and open or close a
// group, 2n+1 give n and a literal quote, other backslashes are literal.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

}  // namespace tarnwall::platform
