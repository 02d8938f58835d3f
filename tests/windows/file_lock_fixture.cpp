// Two helpers for the installer's test under Wine.
//
//   file_lock_fixture.exe [--movable] <file> <ready-file> <release-file>
//
// holds <file> against replacement: opened with no sharing at all, so that
// no other handle (a rename, a delete, a write) can be opened on it; with
// --movable, as Windows holds a running program's image, it may be renamed
// but not removed while held (a delete only marks it, and it stays until it
// is let go). It writes <ready-file> once the file is held and lets it go
// when <release-file> appears; exit 1 when the file cannot be opened.
//
//   file_lock_fixture.exe --panel-listens
//
// exit 0 when the control panel of this user listens on its socket (a pipe
// named by the user's profile folder), 1 when not. It connects and leaves
// without a word, which the panel ignores.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int PanelListens() {
  std::wstring profile(32768, L'\0');
  profile.resize(::GetEnvironmentVariableW(L"USERPROFILE", profile.data(), static_cast<DWORD>(profile.size())));
  for (wchar_t& c : profile) {
    if (c == L'\\') c = L'/';
  }
  const std::wstring pipe = L"\\\\.\\pipe\\" + profile + L"/tarnwall-panel";
  HANDLE h = ::CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  ::CloseHandle(h);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"--panel-listens") return PanelListens();
  const bool movable = argc == 5 && std::wstring(argv[1]) == L"--movable";
  if (movable) ++argv;
  if (argc != (movable ? 5 : 4)) {
    std::fputs("usage: file_lock_fixture [--movable] <file> <ready-file> <release-file> | --panel-listens\n", stderr);
    return 2;
  }
  HANDLE held = ::CreateFileW(argv[1], GENERIC_READ, movable ? FILE_SHARE_READ | FILE_SHARE_DELETE : 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "file_lock_fixture: cannot open the file (error %lu)\n", ::GetLastError());
    return 1;
  }
  HANDLE ready = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) ::CloseHandle(ready);
  while (::GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) ::Sleep(100);
  ::CloseHandle(held);
  return 0;
}
