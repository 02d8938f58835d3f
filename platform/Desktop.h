// What a desktop program needs to know about its host before it opens a
// window, and the words for a system code.
//
// Windows: every interactive session has a desktop; FormatMessageW.
// Linux: an X11 or Wayland display named by the environment (or a Qt
// platform chosen explicitly); texts of our own for the codes of
// platform/Result.h.
#pragma once

#include <string>

#include "platform/Result.h"

namespace tarnwall::platform {

// False when no window could be shown: no display named (DISPLAY,
// WAYLAND_DISPLAY) and no Qt platform chosen (QT_QPA_PLATFORM).
bool DisplayAvailable();

// The system's sentence for `code` in UTF-8, without a trailing line break;
// "Error N" for a code the system has no words for.
std::string ResultText(Result code);

}  // namespace tarnwall::platform
