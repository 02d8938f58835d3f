#include "platform/NamedMutex.h"

#include <windows.h>

#include <utility>

#include "platform/windows/Handle.h"

namespace tarnwall::platform {

// The handle's owner. A held mutex is released here, before the handle
// closes, so that a mutex replaced by move assignment releases what it held.
struct NamedMutex::Impl {
  windows::UniqueHandle handle;
  bool held = false;
  explicit Impl(windows::UniqueHandle h) noexcept : handle(std::move(h)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (held) ::ReleaseMutex(handle.get());
  }
};

void NamedMutex::Closer::operator()(Impl* impl) const noexcept { delete impl; }

std::optional<NamedMutex> NamedMutex::Open(const char* name) {
  windows::UniqueHandle h(::CreateMutexA(nullptr, FALSE, name));
  if (!h) return std::nullopt;
  return NamedMutex(Owner(new Impl(std::move(h))));
}

WaitOutcome NamedMutex::Wait(std::uint32_t timeoutMs) {
  switch (::WaitForSingleObject(impl->handle.get(), timeoutMs)) {
    case WAIT_OBJECT_0: impl->held = true; return WaitOutcome::Obtained;
    case WAIT_ABANDONED: impl->held = true; return WaitOutcome::Abandoned;
    case WAIT_TIMEOUT: return WaitOutcome::TimedOut;
    default: return WaitOutcome::Failed;
  }
}

void NamedMutex::Release() {
  if (impl && impl->held) {
    ::ReleaseMutex(impl->handle.get());
    impl->held = false;
  }
}

}  // namespace tarnwall::platform
