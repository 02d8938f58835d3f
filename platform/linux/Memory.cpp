#include "platform/Memory.h"

#include <malloc.h>

namespace tarnwall::platform {

// glibc: trims the top of the heap and hands the whole free pages inside it
// back (MADV_DONTNEED), so they leave the resident set.
void ReleaseFreeMemory() noexcept { malloc_trim(0); }

}  // namespace tarnwall::platform
