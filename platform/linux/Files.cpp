#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/PinnedFileImpl.h"

namespace tarnwall::platform {

Result ResultFromErrno(int error) {
  switch (error) {
    case 0: return kSuccess;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case EBUSY:
    case ETXTBSY: return kSharingViolation;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case EEXIST:
    case ENOTEMPTY: return kAlreadyExists;
    case EINVAL: return kInvalidParameter;
    default: return kCustomerCode | static_cast<Result>(error);
  }
}

namespace {

class ResultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int value) const override {
    const auto code = static_cast<Result>(value);
    if (code & kCustomerCode) return std::strerror(static_cast<int>(code & ~kCustomerCode));
    switch (code) {
      case kSuccess: return "The operation completed successfully.";
      case kFileNotFound: return "The system cannot find the file specified.";
      case kPathNotFound: return "The system cannot find the path specified.";
      case kAccessDenied: return "Access is denied.";
      case kInvalidHandle: return "The handle is invalid.";
      case kSharingViolation: return "The process cannot access the file because it is being used by another process.";
      case kDiskFull: return "There is not enough space on the disk.";
      case kAlreadyExists: return "Cannot create a file when that file already exists.";
      case kInvalidParameter: return "The parameter is incorrect.";
      default: return "Win32 error " + std::to_string(code);
    }
  }

  std::error_condition default_error_condition(int value) const noexcept override {
    const auto code = static_cast<Result>(value);
    if (code & kCustomerCode) return std::generic_category().default_error_condition(static_cast<int>(code & ~kCustomerCode));
    switch (code) {
      case kFileNotFound:
      case kPathNotFound: return std::errc::no_such_file_or_directory;
      case kAccessDenied: return std::errc::permission_denied;
      case kSharingViolation: return std::errc::device_or_resource_busy;
      case kDiskFull: return std::errc::no_space_on_device;
      case kAlreadyExists: return std::errc::file_exists;
      case kInvalidParameter: return std::errc::invalid_argument;
      default: return {value, *this};
    }
  }
};

int RetryOpen(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Across file systems: copy into a private file beside the target, flush it,
// and rename that over the target, so that a reader of `to` sees either the
// old file or the whole new one. The source goes last.
int CopyThenRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = RetryOpen(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  std::string temp = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  int error = 0;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buffer, static_cast<std::size_t>(n))) {
      error = errno ? errno : EIO;
      break;
    }
  }
  struct stat st {};
  if (error == 0 && ::fstat(in, &st) == 0) ::fchmod(out, st.st_mode & 07777);
  if (error == 0 && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error == 0 && ::rename(temp.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  ::unlink(from.c_str());
  return 0;
}

class SystemFileSystem final : public FileSystem {
 public:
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

std::error_code ResultErrorCode(Result code) {
  static const ResultCategory category;
  return {static_cast<int>(code), category};
}

std::unique_ptr<FileSystem> MakeSystemFileSystem() { return std::make_unique<SystemFileSystem>(); }

std::optional<PinnedFile> PinnedFile::Open(const std::filesystem::path& path, Result& error) {
  const int fd = RetryOpen(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    error = ResultFromErrno(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = ResultFromErrno(errno);
    ::close(fd);
    return std::nullopt;
  }
  // Somebody else's file could be rewritten by its owner after the check.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    error = kAccessDenied;
    return std::nullopt;
  }
  // Owner only, and executable so that the start can run it.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    error = ResultFromErrno(errno);
    ::close(fd);
    return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  error = kSuccess;
  return PinnedFile(path, std::move(impl));
}

PinnedFile::PinnedFile(std::filesystem::path p, std::unique_ptr<Impl> i) : path(std::move(p)), impl(std::move(i)) {}
PinnedFile::PinnedFile(PinnedFile&&) noexcept = default;
PinnedFile& PinnedFile::operator=(PinnedFile&&) noexcept = default;

PinnedFile::~PinnedFile() = default;

}  // namespace tarnwall::platform
