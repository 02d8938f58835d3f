#include "platform/Desktop.h"

#include <windows.h>

namespace tarnwall::platform {

bool DisplayAvailable() { return true; }  // an interactive session always has its desktop

}  // namespace tarnwall::platform
