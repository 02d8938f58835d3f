#include "platform/Memory.h"

#include <malloc.h>

namespace tarnwall::platform {

// The run-time library's heap: decommits the free pages it can.
void ReleaseFreeMemory() noexcept { _heapmin(); }

}  // namespace tarnwall::platform
