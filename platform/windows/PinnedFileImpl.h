// The Windows handle behind platform::PinnedFile.
#pragma once

#include <windows.h>

#include "platform/Files.h"

namespace tarnwall::platform {

struct PinnedFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

}  // namespace tarnwall::platform
