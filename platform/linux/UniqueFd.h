// The owner of one Linux file descriptor: move-only, closed by the
// destructor (errors ignored there) or by Close, which reports them.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwall::platform {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd; }
  explicit operator bool() const noexcept { return fd >= 0; }

  // Gives up ownership without closing.
  int Release() noexcept { return std::exchange(fd, -1); }

  // Closes what is held (ignoring errors) and takes `next`.
  void Reset(int next = -1) noexcept {
    if (fd >= 0) ::close(fd);
    fd = next;
  }

  // Closes and reports: 0, or the errno of a close that failed (a written
  // file's last error may only show here). The descriptor is gone either
  // way; closing nothing is 0.
  int Close() noexcept {
    if (fd < 0) return 0;
    const int result = ::close(std::exchange(fd, -1));
    // EINTR: Linux has released the descriptor all the same.
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd = -1;
};

}  // namespace tarnwall::platform
