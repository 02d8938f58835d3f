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

Result ReadStoredFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& content) {
  content.clear();
  int error = 0;
  UniqueFd fd = OpenFile(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0, error);
  // O_NOFOLLOW refuses a symbolic link with ELOOP.
  if (!fd) return error == ELOOP ? kAccessDenied : ResultFromErrno(error);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ResultFromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return kAccessDenied;
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return kInvalidParameter;
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  if (const int r = ReadExactly(fd.Get(), data.data(), data.size()); r != 0) return ResultFromErrno(r);
  content = std::move(data);
  return kSuccess;
}

}  // namespace tarnwall::platform
