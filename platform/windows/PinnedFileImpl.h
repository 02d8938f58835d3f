// The Windows handle behind platform::PinnedFile.
#pragma once

#include <windows.h>

#include "platform/Files.h"
#include "platform/windows/Handle.h"

namespace tarnwall::platform {

struct PinnedFile::Impl {
  windows::UniqueHandle handle;
};

}  // namespace tarnwall::platform
