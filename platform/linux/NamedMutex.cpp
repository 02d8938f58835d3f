#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/FdIo.h"
#include "platform/linux/UniqueFd.h"

namespace tarnwall::platform {

// The descriptor's owner. Held locks are dropped and the descriptor closed
// here, so that a mutex replaced by move assignment releases what it held.
struct NamedMutex::Impl {
  UniqueFd fd;
  bool held = false;
  explicit Impl(UniqueFd f) noexcept : fd(std::move(f)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (held) ::flock(fd.Get(), LOCK_UN);
  }
};

void NamedMutex::Closer::operator()(Impl* impl) const noexcept { delete impl; }

namespace {

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The folder of this user's locks. A lock that another user could open is
// a lock that other user could hold, delaying every line of ours; so each
// user's locks live in a folder of its own that only it can enter, inside
// a base that is root's (/run, for root) or private (XDG_RUNTIME_DIR) where
// the system offers one, else the shared memory folder. TARNWALL_MUTEX_DIR
// moves the base for tests that run side by side. Empty when the folder
// cannot be had as described (e.g. another user made one in its place).
std::string LockFolder() {
  const uid_t uid = ::geteuid();
  const char* base = Variable("TARNWALL_MUTEX_DIR");
  if (base == nullptr) base = uid == 0 ? "/run" : Variable("XDG_RUNTIME_DIR");
  if (base == nullptr) base = "/dev/shm";
  const std::string folder = std::string(base) + "/tarnwall-locks-" + std::to_string(uid);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return {};
  // Ours, but opened up (an older layout, a umask): close it again.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return {};
  return folder;
}

std::string LockPath(const std::string& folder, const char* name) {
  std::string path = folder + "/";
  for (const char* p = name; *p; ++p) {
    // A name is one path component; anything else would change the path.
    path += (*p == '/' || *p == '.') ? '_' : *p;
  }
  return path + ".lock";
}

}  // namespace

std::optional<NamedMutex> NamedMutex::Open(const char* name) {
  const std::string folder = LockFolder();
  if (folder.empty()) return std::nullopt;
  const std::string path = LockPath(folder, name);
  int error = 0;
  UniqueFd fd = OpenFile(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600, error);
  if (!fd) return std::nullopt;
  // Only this user can make files in the folder; one of somebody else's
  // there (left from when the folder was open) could be held by its owner.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid()) {
    if (::unlink(path.c_str()) != 0) return std::nullopt;
    fd = OpenFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600, error);
    if (!fd) return std::nullopt;
  }
  return NamedMutex(Owner(new Impl(std::move(fd))));
}

WaitOutcome NamedMutex::Wait(std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (::flock(impl->fd.Get(), LOCK_EX | LOCK_NB) == 0) {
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
    ::flock(impl->fd.Get(), LOCK_UN);
    impl->held = false;
  }
}

}  // namespace tarnwall::platform
