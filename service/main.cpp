// tarnwall-service: the protection service's process.
#include <iostream>

#include "platform/ServiceDispatcher.h"
#include "service/TarnwallService.h"

int main() {
  auto dispatcher = tarnwall::platform::MakeSystemServiceDispatcher();
  return tarnwall::RunServiceProgram(*dispatcher, std::wcerr);
}
