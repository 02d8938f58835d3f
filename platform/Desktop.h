// What a desktop program needs to know about its host before it opens a
// window. The words for a system code are ResultText (platform/Result.h).
//
// Windows: every interactive session has a desktop.
// Linux: an X11 or Wayland display named by the environment (or a Qt
// platform chosen explicitly).
#pragma once

#include "platform/Result.h"

namespace tarnwall::platform {

// False when no window could be shown: no display named (DISPLAY,
// WAYLAND_DISPLAY) and no Qt platform chosen (QT_QPA_PLATFORM).
bool DisplayAvailable();

}  // namespace tarnwall::platform
