// The one owner type of a Windows kernel handle (a file, thread, process,
// event, mutex): move-only, closed in its destructor, which never throws.
// Both of the system's "no handle" values, null and INVALID_HANDLE_VALUE,
// make an empty owner, so `if (handle)` reads the same after either kind of
// call.
#pragma once

#include <windows.h>

#include <memory>

namespace tarnwall::platform::windows {

struct HandleCloser {
  void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};

using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Takes ownership of what a call returned; INVALID_HANDLE_VALUE becomes an
// empty owner.
inline UniqueHandle OwnHandle(HANDLE h) noexcept { return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

}  // namespace tarnwall::platform::windows
