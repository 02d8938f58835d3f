// A named mutex with a timed wait, shared by every process that opens the
// same name (the diagnostic log of both programs).
//
// Windows: CreateMutexA / WaitForSingleObject / ReleaseMutex.
// Linux: a lock file locked with flock and polled until the time-out; the
// kernel drops the lock of a holder that dies. The file lies in a folder of
// the user's own (mode 0700), so the processes of one user share a name and
// no other user can open, let alone hold, that user's mutex: the service's
// lines never wait for another user's process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tarnwall::platform {

enum class WaitOutcome { Obtained, TimedOut, Abandoned, Failed };

class NamedMutex {
 public:
  // Creates or opens the mutex `name`; nullopt when that is impossible.
  static std::optional<NamedMutex> Open(const char* name);

  // Move-only. Assigning over a mutex releases and closes what it held; a
  // moved-from object may only be destroyed or assigned to. The destructor
  // releases a held lock and closes the handle.
  NamedMutex(NamedMutex&&) noexcept = default;
  NamedMutex& operator=(NamedMutex&&) noexcept = default;
  ~NamedMutex() = default;

  // Waits at most `timeoutMs` milliseconds for the mutex.
  WaitOutcome Wait(std::uint32_t timeoutMs);
  // Releases the mutex if this object holds it; harmless otherwise.
  void Release();

  struct Impl;

 private:
  // Destroys the OS part, which releases and closes what it holds; defined
  // beside Impl, so that moving and destroying need no OS definition here.
  struct Closer {
    void operator()(Impl* impl) const noexcept;
  };
  using Owner = std::unique_ptr<Impl, Closer>;

  explicit NamedMutex(Owner impl) noexcept : impl(std::move(impl)) {}
  Owner impl;
};

}  // namespace tarnwall::platform
