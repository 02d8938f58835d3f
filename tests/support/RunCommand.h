// Runs a shell command line and collects what it printed, for tests that
// drive real programs (the service manager CLI, the service run by hand).
#pragma once

#include <string>

namespace tarnwall::test {

struct CommandOutput {
  int status = -1;   // exit status; -1 when it could not run or did not exit
  std::string text;  // standard output and standard error, interleaved
};

CommandOutput RunCommand(const std::string& command);

}  // namespace tarnwall::test
