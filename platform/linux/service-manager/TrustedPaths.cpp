#include "platform/linux/service-manager/TrustedPaths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/linux/Errno.h"

namespace tarnwall::platform::hostsm {

Result MakeDirectories(const std::filesystem::path& dir, mode_t mode) {
  // The missing folders, innermost first.
  std::vector<std::filesystem::path> missing;
  for (auto at = dir.lexically_normal(); !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return ResultFromErrno(errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return ResultFromErrno(errno);
    // Made 0700 first, so nobody else can reach it before it has its mode.
    if (::chmod(it->c_str(), mode) != 0) return ResultFromErrno(errno);
  }
  return kSuccess;
}

namespace {

// Why one path fails, or empty when it passes.
std::string Problem(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return path.string() + " cannot be examined (errno " + std::to_string(errno) + ")";
  if (st.st_uid != 0) return path.string() + " is owned by uid " + std::to_string(st.st_uid) + ", not by root";
  const bool stickyFolder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (S_ISLNK(st.st_mode)) return path.string() + " is a symbolic link";
  if ((st.st_mode & S_IWOTH) != 0 && !stickyFolder) return path.string() + " is writable by every user";
  if ((st.st_mode & S_IWGRP) != 0 && !stickyFolder) {
    return path.string() + " is writable by its group (gid " + std::to_string(st.st_gid) + ")";
  }
  return {};
}

}  // namespace

bool CheckTrustedPath(const std::filesystem::path& path, std::string& problem) {
  for (auto at = path.lexically_normal(); !at.empty(); at = at.parent_path()) {
    problem = Problem(at);
    if (!problem.empty()) return false;
    if (at == at.parent_path()) break;
  }
  return true;
}

}  // namespace tarnwall::platform::hostsm
