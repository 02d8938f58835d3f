// A stand-in installer for the self-update under Wine: appends the command
// line it was started with to installer-ran.txt beside itself, so a test can
// tell whether, and how, the service started it.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const std::filesystem::path marker = std::filesystem::path(self).parent_path() / "installer-ran.txt";
  const std::wstring line = ::GetCommandLineW();
  std::ofstream out(marker, std::ios::app | std::ios::binary);
  // UTF-8, one line per start.
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), size, nullptr, nullptr);
  out << utf8 << "\n";
  return 0;
}
