#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarnwall::platform {

// The descriptor's owner. Held locks are dropped and the descriptor closed
// here, so that a mutex replaced by move assignment releases what it held.
struct NamedMutex::Impl {
  int fd = -1;
  bool held = false;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (held) ::flock(fd, LOCK_UN);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Every program of the machine must find the same lock file, so the directory
// is fixed; TARNWALL_MUTEX_DIR moves it for tests that run side by side.
std::string LockPath(const char* name) {
  const char* dir = std::getenv("TARNWALL_MUTEX_DIR");
  std::string path = (dir && *dir) ? dir : "/dev/shm";
  path += "/tarnwall-";
  for (const char* p = name; *p; ++p) {
    // A name is one path component; anything else would change the path.
    path += (*p == '/' || *p == '.') ? '_' : *p;
  }
  return path + ".lock";
}

}  // namespace

std::optional<NamedMutex> NamedMutex::Open(const char* name) {
  const std::string path = LockPath(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    // A file created by another user may be read-only for us: flock works on
    // a descriptor opened for reading too.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return std::nullopt;
  // Writers of both programs (service as root, panel as the user) share it.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0666) != 0666) {
    ::fchmod(fd, 0666);
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return NamedMutex(std::move(impl));
}

NamedMutex::NamedMutex(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;

NamedMutex::~NamedMutex() = default;

WaitOutcome NamedMutex::Wait(std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (::flock(impl->fd, LOCK_EX | LOCK_NB) == 0) {
      impl->held = true;
      return WaitOutcome::Obtained;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return WaitOutcome::Failed;
    if (Clock::now() >= deadline) return WaitOutcome::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void NamedMutex::Release() {
  if (impl && impl->held) {
    ::flock(impl->fd, LOCK_UN);
    impl->held = false;
  }
}

}  // namespace tarnwall::platform
