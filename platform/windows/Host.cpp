#include "platform/Host.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <share.h>
#include <time.h>

#include <string>

#include "platform/windows/Handle.h"

namespace tarnwall::platform {

std::uint32_t ModuleFileName(char16_t* buffer, std::uint32_t size) {
  return ::GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer), size);
}

std::optional<std::string> ComputerName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!::GetComputerNameA(name, &size)) return std::nullopt;
  return std::string(name);
}

namespace {

// The one log opener, by the file's UTF-16 name. Shared with everybody
// (_SH_DENYNO). A reparse point at the path is opened as itself and then
// refused, never followed: the service would otherwise append to whatever
// file the link's maker chose.
std::FILE* OpenSharedAppendWide(const wchar_t* path, Result* why) {
  const auto fail = [why](Result code) -> std::FILE* {
    if (why) *why = code;
    return nullptr;
  };
  windows::UniqueHandle h =
      windows::OwnHandle(::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(::GetLastError());
  // Only a disk file: a pipe or a device at the name is never written.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return fail(kBadFileType);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(::GetLastError());
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return fail(kBadFileType);
  // Text mode: a newline reaches the file as CR LF. The descriptor owns the
  // handle from here on.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_APPEND | _O_TEXT);
  if (fd < 0) return fail(kNotEnoughMemory);
  h.release();
  std::FILE* file = ::_fdopen(fd, "a");
  if (file == nullptr) {
    ::_close(fd);  // closes the handle too
    return fail(kNotEnoughMemory);
  }
  if (why) *why = kSuccess;
  return file;
}

}  // namespace

std::FILE* OpenSharedAppend(const char* path, Result* why) {
  // The narrow name is read in the system code page, as the run-time
  // library's narrow open reads it.
  const int units = ::MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (units <= 0) {
    if (why) *why = kInvalidName;
    return nullptr;
  }
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  if (::MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), units) != units) {
    if (why) *why = kInvalidName;
    return nullptr;
  }
  return OpenSharedAppendWide(wide.c_str(), why);
}

std::FILE* OpenSharedAppend(const std::filesystem::path& path, Result* why) {
  return OpenSharedAppendWide(path.c_str(), why);
}

bool ToLocalTime(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

}  // namespace tarnwall::platform
