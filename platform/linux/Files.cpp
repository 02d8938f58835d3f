#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/Errno.h"
#include "platform/linux/FdIo.h"
#include "platform/linux/PinnedFileImpl.h"

namespace tarnwall::platform {

namespace {

// Across file systems: copy into a private file beside the target, flush it,
// and rename that over the target, so that a reader of `to` sees either the
// old file or the whole new one. The source goes last.
int CopyThenRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  int error = 0;
  const UniqueFd in = OpenFile(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0, error);
  if (!in) return error;
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return errno;
  error = ReplaceFile(to, st.st_mode & 07777, Durability::Synced, [&in](int out) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      if (const int written = WriteAll(out, buffer, static_cast<std::size_t>(n)); written != 0) return written;
    }
  });
  if (error == 0) ::unlink(from.c_str());
  return error;
}

class SystemNewFile final : public NewFile {
 public:
  SystemNewFile(std::filesystem::path path, UniqueFd fd) : path(std::move(path)), fd(std::move(fd)) {}
  ~SystemNewFile() override {
    if (!finished) {
      fd.Close();
      ::unlink(path.c_str());
    }
  }

  Result Write(std::string_view data) override {
    if (failed != 0 || !fd) return ResultFromErrno(failed != 0 ? failed : EBADF);
    failed = WriteAll(fd.Get(), data.data(), data.size());
    return ResultFromErrno(failed);
  }

  Result Finish() override {
    if (failed != 0 || !fd) return ResultFromErrno(failed != 0 ? failed : EBADF);
    failed = fd.Close();
    finished = failed == 0;
    return ResultFromErrno(failed);
  }

 private:
  std::filesystem::path path;
  UniqueFd fd;
  int failed = 0;
  bool finished = false;
};

class SystemFileSystem final : public FileSystem {
 public:
  std::unique_ptr<NewFile> CreateNewFile(const std::filesystem::path& file, Result& result) override {
    // Unlinking removes a link itself, never its target; O_EXCL with
    // O_NOFOLLOW then refuses anything, a link included, that was put in
    // its place meanwhile, and guarantees that nobody else holds the new
    // file open.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      result = ResultFromErrno(errno);
      return nullptr;
    }
    int error = 0;
    UniqueFd out = OpenFile(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600, error);
    if (!out) {
      result = ResultFromErrno(error);
      return nullptr;
    }
    result = kSuccess;
    return std::make_unique<SystemNewFile>(file, std::move(out));
  }

  Result MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return kSuccess;
    if (errno != EXDEV) return ResultFromErrno(errno);
    return ResultFromErrno(CopyThenRename(from, to));
  }

  Result Delete(const std::filesystem::path& file) override {
    return ::unlink(file.c_str()) == 0 ? kSuccess : ResultFromErrno(errno);
  }
};

}  // namespace

std::unique_ptr<FileSystem> MakeSystemFileSystem() { return std::make_unique<SystemFileSystem>(); }

std::optional<PinnedFile> PinnedFile::Open(const std::filesystem::path& path, Result& error) {
  int openError = 0;
  UniqueFd fd = OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0, openError);
  if (!fd) {
    error = ResultFromErrno(openError);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    error = ResultFromErrno(errno);
    return std::nullopt;
  }
  // Somebody else's file could be rewritten by its owner after the check.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    error = kAccessDenied;
    return std::nullopt;
  }
  // Owner only, and executable so that the start can run it.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) {
    error = ResultFromErrno(errno);
    return std::nullopt;
  }
  std::unique_ptr<Impl, ImplDeleter> impl(new Impl());
  impl->fd = std::move(fd);
  error = kSuccess;
  return PinnedFile(path, std::move(impl));
}

void PinnedFile::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

Result ReadRegularFile(const std::filesystem::path& file, std::uint64_t maxBytes, std::string& content) {
  content.clear();
  int error = 0;
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
  // is then refused by the type check.
  const UniqueFd fd = OpenFile(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, error);
  if (!fd) return error == ELOOP ? kBadFileType : ResultFromErrno(error);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ResultFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return kBadFileType;
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return kFileTooLarge;
  // Read to the limit and one byte beyond, so a file that grew since the
  // fstat is caught too.
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ResultFromErrno(errno);
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) return kFileTooLarge;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  content = std::move(text);
  return kSuccess;
}

}  // namespace tarnwall::platform
