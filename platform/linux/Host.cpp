#include "platform/Host.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/linux/Errno.h"

namespace tarnwall::platform {

std::uint32_t ModuleFileName(char16_t* buffer, std::uint32_t size) {
  // readlink reports the byte length; grow until the link fits.
  std::vector<char> raw(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", raw.data(), raw.size());
    if (n < 0) return 0;
    if (static_cast<std::size_t>(n) < raw.size()) {
      raw.resize(static_cast<std::size_t>(n));
      break;
    }
    raw.resize(raw.size() * 2);
  }
  // File names are bytes on Linux; valid UTF-8 is decoded to UTF-16, any
  // other byte is carried as one unit so that nothing is lost.
  std::u16string wide;
  auto cont = [&](std::size_t at) { return at < raw.size() && (raw[at] & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && c < 0xF8 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07u) << 18) | ((raw[i + 1] & 0x3Fu) << 12) | ((raw[i + 2] & 0x3Fu) << 6) | (raw[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0Fu) << 12) | ((raw[i + 1] & 0x3Fu) << 6) | (raw[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && c < 0xE0 && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (raw[i + 1] & 0x3Fu);
      len = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide += static_cast<char16_t>(0xD800 + (cp >> 10));
      wide += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      wide += static_cast<char16_t>(cp);
    }
    i += len;
  }
  // GetModuleFileNameW semantics: a cut path fills the buffer and reports size.
  if (wide.size() >= size) {
    for (std::uint32_t i = 0; i < size; ++i) buffer[i] = wide[i];
    if (size > 0) buffer[size - 1] = 0;
    return size;
  }
  for (std::size_t i = 0; i < wide.size(); ++i) buffer[i] = wide[i];
  buffer[wide.size()] = 0;
  return static_cast<std::uint32_t>(wide.size());
}

std::optional<std::string> ComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

// The one log opener: both overloads name the file by the same bytes.
std::FILE* OpenSharedAppend(const char* path, Result* why) {
  const auto fail = [why](Result code) -> std::FILE* {
    if (why) *why = code;
    return nullptr;
  };
  // POSIX opens never deny sharing; text mode is binary here (LF line ends).
  // A symbolic link at the path is refused, never followed: the service
  // would otherwise append to whatever file the link's maker chose. Without
  // O_NONBLOCK a FIFO there would hold the open until someone reads it.
  int fd;
  do fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno == ELOOP || errno == ENXIO ? kBadFileType : ResultFromErrno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(kBadFileType);
  }
  // A regular file never blocks; the flag goes, so writes behave as ever.
  ::fcntl(fd, F_SETFL, O_APPEND);
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    ::close(fd);
    return fail(kNotEnoughMemory);
  }
  if (why) *why = kSuccess;
  return file;
}

std::FILE* OpenSharedAppend(const std::filesystem::path& path, Result* why) {
  return OpenSharedAppend(path.c_str(), why);
}

bool ToLocalTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

}  // namespace tarnwall::platform
