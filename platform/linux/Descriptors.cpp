#include "platform/Descriptors.h"

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>

namespace tarnwall::platform {

bool DescriptorsNearlyExhausted() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // Reading the folder takes a descriptor itself: none left is the answer.
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return errno == EMFILE || errno == ENFILE;
  rlim_t open = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++open;
  }
  closedir(folder);
  return open + kSpareDescriptors > limit.rlim_cur;
}

}  // namespace tarnwall::platform
