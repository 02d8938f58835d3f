// File operations of the self-update: write a download, move a file over
// another, delete one, and hold one still while it is checked and started.
//
// Windows: DeleteFileW then CreateFileW (CREATE_NEW, reparse points opened as
// themselves) and WriteFile, MoveFileExW (MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING),
// DeleteFileW, CreateFileW with read sharing only.
// Linux: unlink(2) then open(2) with O_CREAT | O_EXCL | O_NOFOLLOW, rename(2),
// a copy then a rename when the two names lie on different file systems,
// unlink(2), open(2) of a file the process owns.
//
// Operations return Win32-style codes (platform/Result.h), which
// ResultErrorCode there turns into a std::error_code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace tarnwall::platform {

// Reads the whole of a regular file that a caller keeps beside it (a
// settings file, a stored list), never anything else that may have that
// name: a link there (symbolic link, reparse point) is not followed, and
// what is no regular file (a FIFO, a device, a folder) is refused without
// waiting for it, so no writer that holds a FIFO open can stall the reader.
// kSuccess with `content`; kFileNotFound or kPathNotFound when there is
// none, kBadFileType for a link or anything but a regular file,
// kFileTooLarge when it holds more than `maxBytes` (nothing is kept then),
// or the system's code of a failed open or read. `content` is left empty
// on every failure.
//
// Windows: CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT, then
// GetFileType (a disk file) and the attributes (no reparse point, no
// folder). Linux: open(2) with O_NOFOLLOW | O_NONBLOCK, then fstat(2)
// (S_ISREG).
Result ReadRegularFile(const std::filesystem::path& file, std::uint64_t maxBytes, std::string& content);
// A file being written as its content arrives, created by
// FileSystem::CreateNewFile. Unless Finish succeeded, the destructor removes
// the file, so no partial file stays behind.
class NewFile {
 public:
  virtual ~NewFile() = default;
  // Appends all of `data`; a failure (kDiskFull when the disk is full) is
  // final: the file is removed when this object goes.
  virtual Result Write(std::string_view data) = 0;
  // Closes the file; kSuccess means every byte written is in it.
  virtual Result Finish() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // A file created afresh at `file`, readable and writable by its owner
  // only, to be written piece by piece. Whatever had that name is removed
  // first; a link there (symbolic link, reparse point) is removed, never
  // written through, and one that reappears before the create makes it
  // fail. Null with `error` set when the file cannot be created.
  virtual std::unique_ptr<NewFile> CreateNewFile(const std::filesystem::path& file, Result& error) = 0;

  // Writes `content` into a file made by CreateNewFile; a failed or short
  // write removes it again (kDiskFull when the disk is full).
  Result WriteNewFile(const std::filesystem::path& file, std::string_view content) {
    Result error = kSuccess;
    std::unique_ptr<NewFile> out = CreateNewFile(file, error);
    if (!out) return error;
    if (error = out->Write(content); error != kSuccess) return error;
    return out->Finish();
  }

  // Moves `from` to `to`, replacing a file already at `to`. Across volumes
  // the content is copied and `from` removed; `to` is then either the old
  // file or the whole new one, never a partial copy.
  virtual Result MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) = 0;

  // Deletes the file. kFileNotFound or kPathNotFound when there is none.
  virtual Result Delete(const std::filesystem::path& file) = 0;
};

// The system's file operations.
std::unique_ptr<FileSystem> MakeSystemFileSystem();

// A file held open between a trust check and the start of the program in it,
// so that what the check read is what the start runs.
//
// Windows: the handle shares reading only, so while it is held nobody can
// write, rename, replace or delete the file (the loader's own open, which
// asks only to read and execute, still succeeds).
// Linux: nothing stops a rename in a writable directory, so the check and the
// start both go through the held descriptor, never through the name; Open
// refuses a file that is not a regular file owned by the effective user and
// takes write access from everybody else, leaving the owner (root, or the
// service's user) as the only one who could still change the content.
//
// Move-only; the destructor closes the handle. Release it before deleting
// the file (on Windows the held handle denies the delete).
class PinnedFile {
 public:
  // Nullopt with `error` set when the file cannot be held as described.
  static std::optional<PinnedFile> Open(const std::filesystem::path& path, Result& error);

  PinnedFile(PinnedFile&&) noexcept;
  PinnedFile& operator=(PinnedFile&&) noexcept;
  ~PinnedFile();

  const std::filesystem::path& Path() const { return path; }

  // The backends' view of the handle (defined per system).
  struct Impl;
  const Impl& Native() const { return *impl; }

 private:
  // Deletes the view where it is complete (its system's Files.cpp), so that
  // the owner's own members are the same on both systems.
  struct ImplDeleter {
    void operator()(Impl* impl) const noexcept;
  };
  PinnedFile(std::filesystem::path path, std::unique_ptr<Impl, ImplDeleter> impl);
  std::filesystem::path path;
  std::unique_ptr<Impl, ImplDeleter> impl;
};

}  // namespace tarnwall::platform
