#include "platform/Files.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/windows/PinnedFileImpl.h"

namespace tarnwall::platform {

namespace {

const wchar_t* Wide(const std::filesystem::path& p) { return p.c_str(); }

class SystemNewFile final : public NewFile {
 public:
  SystemNewFile(std::filesystem::path path, windows::UniqueHandle handle)
      : path(std::move(path)), handle(std::move(handle)) {}
  ~SystemNewFile() override {
    if (!finished) {
      handle.reset();
      ::DeleteFileW(Wide(path));
    }
  }

  Result Write(std::string_view data) override {
    if (failed != ERROR_SUCCESS || !handle) return failed != ERROR_SUCCESS ? failed : ERROR_INVALID_HANDLE;
    failed = windows::WriteAll(handle.get(), data.data(), data.size());
    return failed;
  }

  Result Finish() override {
    if (failed != ERROR_SUCCESS || !handle) return failed != ERROR_SUCCESS ? failed : ERROR_INVALID_HANDLE;
    if (!::CloseHandle(handle.release())) failed = ::GetLastError();
    finished = failed == ERROR_SUCCESS;
    return failed;
  }

 private:
  std::filesystem::path path;
  windows::UniqueHandle handle;
  DWORD failed = ERROR_SUCCESS;
  bool finished = false;
};

class SystemFileSystem final : public FileSystem {
 public:
  std::unique_ptr<NewFile> CreateNewFile(const std::filesystem::path& file, Result& result) override {
    // DeleteFileW removes a symbolic link itself, never its target; CREATE_NEW
    // then refuses any entry that took the name meanwhile, and a reparse
    // point is opened as itself, never followed.
    if (!::DeleteFileW(Wide(file))) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) {
        result = error;
        return nullptr;
      }
    }
    windows::UniqueHandle h =
        windows::OwnHandle(::CreateFileW(Wide(file), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      result = ::GetLastError();
      return nullptr;
    }
    result = kSuccess;
    return std::make_unique<SystemNewFile>(file, std::move(h));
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
