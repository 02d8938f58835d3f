// tarnwall-service: the protection service's process.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/Connection.h"
#include "platform/ServiceDispatcher.h"
#include "service/TarnwallService.h"

int main() {
  // A peer that closes its end must cost a failed request, not the process.
  tarnwall::platform::IgnoreBrokenPipeSignal();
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
