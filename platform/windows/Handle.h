// The owner types of Windows handles: move-only, released in the destructor,
// which never throws. Every kind is a std::unique_ptr whose deleter calls the
// kind's own release (CloseHandle, CloseServiceHandle, RegCloseKey,
// FreeSid, LocalFree, ...); an explicit release that reports its outcome is
// `Release(owner.release())`.
//
// Both of the system's "no handle" values of a kernel handle, null and
// INVALID_HANDLE_VALUE, make an empty UniqueHandle (through OwnHandle), so
// `if (handle)` reads the same after either kind of call.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tarnwall::platform::windows {

// The deleter that hands a handle to `Release`; its result is dropped (a
// destructor has nobody to tell).
template <auto Release>
struct ReleaseWith {
  template <typename H>
  void operator()(H h) const noexcept {
    (void)Release(h);
  }
};

// An owner of a handle of pointer type `H` released by `Release`.
template <typename H, auto Release>
using UniqueOwner = std::unique_ptr<std::remove_pointer_t<H>, ReleaseWith<Release>>;

// A kernel handle: a file, thread, process, event, mutex.
using UniqueHandle = UniqueOwner<HANDLE, &::CloseHandle>;
// A handle of the service control manager or of one of its services.
using UniqueServiceHandle = UniqueOwner<SC_HANDLE, &::CloseServiceHandle>;
using UniqueRegistryKey = UniqueOwner<HKEY, &::RegCloseKey>;
// A security identifier made by AllocateAndInitializeSid.
using UniqueSid = UniqueOwner<PSID, &::FreeSid>;
// Memory the system allocated for the caller with LocalAlloc (security
// descriptors, FormatMessage texts), as a `T*`.
template <typename T>
using UniqueLocal = std::unique_ptr<T, ReleaseWith<&::LocalFree>>;

// The owner of a handle that is a number rather than a pointer (a socket),
// which std::unique_ptr cannot hold: `kNone` is its "no handle" value,
// `Release` lets it go. The same names and promises as the pointer kinds.
template <typename Value, Value kNone, auto Release>
class UniqueNumber {
 public:
  UniqueNumber() noexcept = default;
  explicit UniqueNumber(Value v) noexcept : value(v) {}
  UniqueNumber(UniqueNumber&& other) noexcept : value(other.release()) {}
  UniqueNumber& operator=(UniqueNumber&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueNumber() { reset(); }

  Value get() const noexcept { return value; }
  Value release() noexcept { return std::exchange(value, kNone); }
  void reset(Value v = kNone) noexcept {
    if (value != kNone) (void)Release(value);
    value = v;
  }
  explicit operator bool() const noexcept { return value != kNone; }

 private:
  Value value = kNone;
};

// Takes ownership of what a call returned; INVALID_HANDLE_VALUE becomes an
// empty owner.
inline UniqueHandle OwnHandle(HANDLE h) noexcept { return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

// Writes all of `size` bytes at `data` to the file `h`, in pieces WriteFile
// takes; the first failure's code, or ERROR_SUCCESS.
inline DWORD WriteAll(HANDLE h, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(h, data, chunk, &written, nullptr)) return ::GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    data += written;
    size -= written;
  }
  return ERROR_SUCCESS;
}

}  // namespace tarnwall::platform::windows
