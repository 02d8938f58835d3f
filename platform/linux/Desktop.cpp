/*
 * Tells from environment variables alone whether a display can be expected; one set but empty
 * counts as unset.
 */
#include "platform/Desktop.h"

#include <cstdlib>

namespace tarnwall::platform {

namespace {

bool Named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool DisplayAvailable() { return Named("DISPLAY") || Named("WAYLAND_DISPLAY") || Named("QT_QPA_PLATFORM"); }

}  // namespace tarnwall::platform
