#include "platform/Descriptors.h"

namespace tarnwall::platform {

bool DescriptorsNearlyExhausted() { return false; }

}  // namespace tarnwall::platform
