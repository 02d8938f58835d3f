// The Linux handle behind platform::PinnedFile, shared by the backends that
// read and start the held file.
#pragma once

#include "platform/Files.h"
#include "platform/linux/UniqueFd.h"

namespace tarnwall::platform {

struct PinnedFile::Impl {
  UniqueFd fd;
};

}  // namespace tarnwall::platform
