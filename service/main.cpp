// tarnwall-service: the protection service's process.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "BuildSettings.h"
#include "common/Log.h"
#include "common/ProgramArguments.h"
#include "common/ProtectedLiteral.h"
#include "platform/Connection.h"
#include "platform/ServiceDispatcher.h"
#include "service/StateEvents.h"
#include "service/TarnwallService.h"

namespace {

constexpr const char* kProgram = "tarnwall-service";
constexpr const char* kUsage =
    "usage: tarnwall-service [--help | --version]\n"
    "The Tarnwall protection service. It takes no arguments: the service manager\n"
    "starts it as the service \"" TARNWALL_SERVICE_NAME "\" (sc start " TARNWALL_SERVICE_NAME
    " on Windows, tarnwall-sc start " TARNWALL_SERVICE_NAME
    " on Linux).\n"
    "Its settings file and its log lie beside the program. Run by hand it says so\n"
    "and exits with 1.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered =
          tarnwall::AnswerHelpOrVersion(argc, argv, kProgram, TW_LITERAL(TARNWALL_VERSION).Text(), kUsage)) {
    return *answered;
  }
  if (argc > 1) return tarnwall::RefuseArgument(kProgram, std::string("unknown argument ") + argv[1], kUsage);
  // A peer that closes its end must cost a failed request, not the process.
  tarnwall::platform::IgnoreBrokenPipeSignal();
  // The state lines of the log reach the system's log too.
  tarnwall::SetLogLineObserver(&tarnwall::PassStateLineToSystemLog);
  auto dispatcher = tarnwall::platform::MakeSystemServiceDispatcher();
  const int code = tarnwall::RunServiceProgram(*dispatcher, std::wcerr);
  // The service has reported itself stopped; its worker may still be inside a
  // request or a filter change. End the process without running the
  // libraries' exit handlers under the worker's feet: the system closes the
  // filter session and every handle.
  std::wcerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
