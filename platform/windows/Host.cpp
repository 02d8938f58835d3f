#include "platform/Host.h"

#include <windows.h>

#include <share.h>
#include <time.h>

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

std::FILE* OpenSharedAppend(const char* path) {
  // Text mode: a newline reaches the file as CR LF.
  return ::_fsopen(path, "a", _SH_DENYNO);
}

std::FILE* OpenSharedAppend(const std::filesystem::path& path) { return ::_wfsopen(path.c_str(), L"a", _SH_DENYNO); }

bool ToLocalTime(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

}  // namespace tarnwall::platform
