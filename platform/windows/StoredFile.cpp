#include "platform/StoredFile.h"

#include <windows.h>
#include <sddl.h>

#include <string>

#include "platform/windows/Handle.h"

namespace tarnwall::platform {

using windows::OwnHandle;
using windows::UniqueHandle;

Result WriteStoredFile(const std::filesystem::path& file, std::string_view content) {
  // Protected (no inherited entries): SYSTEM, under which the service runs,
  // and the administrators; nobody else may read or change the list.
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &raw,
                                                              nullptr)) {
    return ::GetLastError();
  }
  const windows::UniqueLocal<void> descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};

  std::filesystem::path temporary = file;
  temporary += L".new";
  // A leftover of an earlier attempt (or a link put there) goes first;
  // CREATE_NEW then refuses anything that took the name meanwhile.
  if (!::DeleteFileW(temporary.c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return error;
  }
  DWORD error = ERROR_SUCCESS;
  {
    UniqueHandle h = OwnHandle(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // Nothing was created here, so there is no temporary file to remove.
    if (!h) return ::GetLastError();
    error = windows::WriteAll(h.get(), content.data(), content.size());
    if (error == ERROR_SUCCESS && !::FlushFileBuffers(h.get())) error = ::GetLastError();
    // Closed by hand so that a failing close counts as a failed write; an earlier error is kept.
    // The file is opened without sharing, so it must be closed before the rename.
    if (!::CloseHandle(h.release()) && error == ERROR_SUCCESS) error = ::GetLastError();
  }
  // MoveFileExW replaces a reparse point at the target itself, never its
  // target.
  if (error == ERROR_SUCCESS &&
      !::MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = ::GetLastError();
  }
  if (error != ERROR_SUCCESS) ::DeleteFileW(temporary.c_str());
  return error;
}

Result AppendStoredFile(const std::filesystem::path& file, std::string_view content) {
  // FILE_APPEND_DATA alone: every write goes to the end of the file.
  const UniqueHandle h =
      OwnHandle(::CreateFileW(file.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!h) return ::GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return ::GetLastError();
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return ERROR_ACCESS_DENIED;
  DWORD error = windows::WriteAll(h.get(), content.data(), content.size());
  if (error == ERROR_SUCCESS && !::FlushFileBuffers(h.get())) error = ::GetLastError();
  return error;
}

void RemoveStoredFileLeftovers(const std::filesystem::path& file) {
  // WriteStoredFile's temporary; a reparse point at that name is deleted as
  // itself.
  std::filesystem::path temporary = file;
  temporary += L".new";
  ::DeleteFileW(temporary.c_str());
}

Result ReadStoredFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& content) {
  content.clear();
  const UniqueHandle h = OwnHandle(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return ::GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return ::GetLastError();
  // The link itself was opened, so its attribute shows here. Asking the handle instead of the path
  // ties the answer to the file being read.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return ERROR_ACCESS_DENIED;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > maxBytes) return ERROR_INVALID_PARAMETER;
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t left = data.size() - done;
    // ReadFile counts in a DWORD, so larger remainders are read in pieces of 1 GiB at most.
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD read = 0;
    if (!::ReadFile(h.get(), data.data() + done, chunk, &read, nullptr)) return ::GetLastError();
    // The file ended before its reported size; without this the loop would never finish.
    if (read == 0) return ERROR_HANDLE_EOF;
    done += read;
  }
  content = std::move(data);
  return ERROR_SUCCESS;
}

}  // namespace tarnwall::platform
