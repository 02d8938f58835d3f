// The Linux handle behind platform::PinnedFile, shared by the backends that
// read and start the held file.
#pragma once

#include <unistd.h>

#include "platform/Files.h"

namespace tarnwall::platform {

struct PinnedFile::Impl {
  int fd = -1;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

// Win32-style code for an errno value (kCustomerCode | errno when Win32 has
// no counterpart).
Result ResultFromErrno(int error);

}  // namespace tarnwall::platform
