#include "platform/StoredFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/Errno.h"
#include "platform/linux/FdIo.h"
#include "platform/linux/PinnedFileImpl.h"

namespace tarnwall::platform {

Result WriteStoredFile(const std::filesystem::path& file, std::string_view content) {
  // Synced: the file stands for the protection of the next start, which may
  // follow a crash of the whole machine.
  return ResultFromErrno(ReplaceFile(file, 0600, Durability::Synced, content));
}

namespace {

// The file at `file` opened with `flags`, if it is a regular file of the
// effective user that no one else may write, reached through no link; the
// failure's code otherwise. A file another user could have written says
// nothing about what this service stored.
Result OpenOwnFile(const std::filesystem::path& file, int flags, UniqueFd& fd, struct stat& st) {
  int error = 0;
  fd = OpenFile(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0, error);
  // O_NOFOLLOW refuses a symbolic link with ELOOP.
  if (!fd) return error == ELOOP ? kAccessDenied : ResultFromErrno(error);
  if (::fstat(fd.Get(), &st) != 0) return ResultFromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return kAccessDenied;
  }
  return kSuccess;
}

}  // namespace

Result AppendStoredFile(const std::filesystem::path& file, std::string_view content) {
  UniqueFd fd;
  struct stat st {};
  if (const Result r = OpenOwnFile(file, O_WRONLY | O_APPEND, fd, st); r != kSuccess) return r;
  if (const int r = WriteAll(fd.Get(), content.data(), content.size()); r != 0) return ResultFromErrno(r);
  if (::fsync(fd.Get()) != 0) return ResultFromErrno(errno);
  return ResultFromErrno(fd.Close());
}

void RemoveStoredFileLeftovers(const std::filesystem::path& file) {
  // ReplaceFile's temporaries: "." + name + "." + six characters of mkostemp.
  const std::string prefix = "." + file.filename().string() + ".";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    // The entry itself (a link is removed as a link), and only the user's own.
    if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == ::geteuid() && !S_ISDIR(st.st_mode)) {
      ::unlink(entry.path().c_str());
    }
  }
}

Result ReadStoredFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& content) {
  content.clear();
  UniqueFd fd;
  struct stat st {};
  if (const Result r = OpenOwnFile(file, O_RDONLY, fd, st); r != kSuccess) return r;
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return kInvalidParameter;
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  if (const int r = ReadExactly(fd.Get(), data.data(), data.size()); r != 0) return ResultFromErrno(r);
  content = std::move(data);
  return kSuccess;
}

}  // namespace tarnwall::platform
