// Giving freed heap memory back to the system.
#pragma once

namespace tarnwall::platform {

// Returns the free pages of the process heap to the system. A full block
// list passes through buffers of tens of megabytes (the body, its decoded
// and decrypted forms, the document, the split) that are all freed by the end
// of the cycle; the allocator keeps such pages resident for reuse, which for
// a service that then idles for minutes is memory held for nothing. Never
// fails; costs a walk over the heap's free lists.
void ReleaseFreeMemory() noexcept;

}  // namespace tarnwall::platform
