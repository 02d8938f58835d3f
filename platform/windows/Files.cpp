#include "platform/Files.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/windows/PinnedFileImpl.h"

namespace tarnwall::platform {

namespace {

const wchar_t* Wide(const std::filesystem::path& p) { return p.c_str(); }

class SystemFileSystem final : public FileSystem {
 public:
  Result WriteNewFile(const std::filesystem::path& file, std::string_view content) override {
    // DeleteFileW removes a symbolic link itself, never its target; CREATE_NEW
    // then refuses any entry that took the name meanwhile, and a reparse
    // point is opened as itself, never followed.
    if (!::DeleteFileW(Wide(file))) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return error;
    }
    windows::UniqueHandle h =
        windows::OwnHandle(::CreateFileW(Wide(file), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return ::GetLastError();
    DWORD error = windows::WriteAll(h.get(), content.data(), content.size());
    if (!::CloseHandle(h.release()) && error == ERROR_SUCCESS) error = ::GetLastError();
    if (error != ERROR_SUCCESS) ::DeleteFileW(Wide(file));
    return error;
  }

  Result MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::MoveFileExW(Wide(from), Wide(to), MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING)) return kSuccess;
    return ::GetLastError();
  }

  Result Delete(const std::filesystem::path& file) override {
    return ::DeleteFileW(Wide(file)) ? kSuccess : ::GetLastError();
  }
};

}  // namespace

std::unique_ptr<FileSystem> MakeSystemFileSystem() { return std::make_unique<SystemFileSystem>(); }

std::optional<PinnedFile> PinnedFile::Open(const std::filesystem::path& path, Result& error) {
  // Read sharing only: no writer, no rename, no delete while we hold it; the
  // loader's open for read and execute is still granted.
  windows::UniqueHandle h =
      windows::OwnHandle(::CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    error = ::GetLastError();
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    error = kAccessDenied;
    return std::nullopt;
  }
  std::unique_ptr<Impl, ImplDeleter> impl(new Impl());
  impl->handle = std::move(h);
  error = kSuccess;
  return PinnedFile(path, std::move(impl));
}

void PinnedFile::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

Result ReadRegularFile(const std::filesystem::path& file, std::uint64_t maxBytes, std::string& content) {
  content.clear();
  // A reparse point is opened as itself and then refused; a pipe or a device
  // answers GetFileType with something other than a disk file.
  windows::UniqueHandle h = windows::OwnHandle(
      ::CreateFileW(Wide(file), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return ::GetLastError();
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return kBadFileType;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return ::GetLastError();
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return kBadFileType;
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return kFileTooLarge;
  // Read to the limit and one byte beyond, so a file that grew since is
  // caught too.
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr)) return ::GetLastError();
    if (n == 0) break;
    if (text.size() + n > maxBytes) return kFileTooLarge;
    text.append(buffer, n);
  }
  content = std::move(text);
  return kSuccess;
}

}  // namespace tarnwall::platform
