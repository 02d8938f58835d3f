#include "platform/linux/FdIo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tarnwall::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes: 0 ready,
// ETIMEDOUT, or the errno of a failed poll.
int AwaitReady(int fd, short events, const Deadline& deadline) {
  if (!deadline) return 0;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return 0;  // ready, or an error/hang-up the next call reports
    if (n < 0 && errno != EINTR) return errno;
  }
}

// Moves `size` bytes through `step`, one read or write of at most the bytes
// left (given the bytes done so far), returning what that call returned.
// With a deadline the descriptor is polled before each call, and a call
// that found it not ready is repeated, as is one a signal interrupted. A
// failed call ends it with its errno, a call that moved nothing with
// `ended`.
template <typename Step>
int TransferAll(int fd, short events, std::size_t size, const Deadline& deadline, int ended, Step step) {
  std::size_t done = 0;
  while (done < size) {
    if (const int waited = AwaitReady(fd, events, deadline); waited != 0) return waited;
    const ssize_t n = step(done, size - done);
    if (n < 0 && (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    if (n < 0) return errno;
    if (n == 0) return ended;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Deadline DeadlineIn(std::chrono::milliseconds ms) { return Clock::now() + ms; }

int ReadExactly(int fd, void* data, std::size_t size, Deadline deadline) {
  char* to = static_cast<char*>(data);
  return TransferAll(fd, POLLIN, size, deadline, ENODATA,
                     [&](std::size_t done, std::size_t left) { return ::read(fd, to + done, left); });
}

int WriteAll(int fd, const void* data, std::size_t size, Deadline deadline) {
  const char* from = static_cast<const char*>(data);
  bool socket = true;  // until the descriptor says otherwise
  return TransferAll(fd, POLLOUT, size, deadline, EIO, [&](std::size_t done, std::size_t left) {
    if (socket) {
      // A socket whose peer left would raise SIGPIPE through write(2).
      const ssize_t n = ::send(fd, from + done, left, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
      if (n >= 0 || errno != ENOTSOCK) return n;
      socket = false;
    }
    return ::write(fd, from + done, left);
  });
}

UniqueFd OpenFile(const char* path, int flags, mode_t mode, int& error) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  error = fd < 0 ? errno : 0;
  return UniqueFd(fd);
}

int ReplaceFile(const std::filesystem::path& target, mode_t mode, Durability durability,
                const std::function<int(int fd)>& fill) {
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return errno;
  int error = fill(out.Get());
  // Set explicitly: the umask must not take read access from a file that
  // other users are meant to read, nor may creation leave more than `mode`.
  if (error == 0 && ::fchmod(out.Get(), mode) != 0) error = errno;
  if (error == 0 && durability == Durability::Synced && ::fsync(out.Get()) != 0) error = errno;
  if (const int closed = out.Close(); error == 0) error = closed;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

int ReplaceFile(const std::filesystem::path& target, mode_t mode, Durability durability, std::string_view content) {
  return ReplaceFile(target, mode, durability,
                     [content](int fd) { return WriteAll(fd, content.data(), content.size()); });
}

}  // namespace tarnwall::platform
