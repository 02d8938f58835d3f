#include "platform/NamedMutex.h"

#include <windows.h>

namespace tarnwall::platform {

// The handle's owner. A held mutex is released and the handle closed here,
// so that a mutex replaced by move assignment releases what it held.
struct NamedMutex::Impl {
  HANDLE handle = nullptr;
  bool held = false;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (held) ::ReleaseMutex(handle);
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

std::optional<NamedMutex> NamedMutex::Open(const char* name) {
  HANDLE h = ::CreateMutexA(nullptr, FALSE, name);
  if (h == nullptr) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->handle = h;
  return NamedMutex(std::move(impl));
}

NamedMutex::NamedMutex(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;

NamedMutex::~NamedMutex() = default;

WaitOutcome NamedMutex::Wait(std::uint32_t timeoutMs) {
  switch (::WaitForSingleObject(impl->handle, timeoutMs)) {
    case WAIT_OBJECT_0: impl->held = true; return WaitOutcome::Obtained;
    case WAIT_ABANDONED: impl->held = true; return WaitOutcome::Abandoned;
    case WAIT_TIMEOUT: return WaitOutcome::TimedOut;
    default: return WaitOutcome::Failed;
  }
}

void NamedMutex::Release() {
  if (impl && impl->held) {
    ::ReleaseMutex(impl->handle);
    impl->held = false;
  }
}

}  // namespace tarnwall::platform
