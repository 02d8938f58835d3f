// What assistive technology sees of the form beyond the names and
// descriptions the window sets: the link labels (LinkLabel) as links, and
// every widget of the main window where it is on the screen.
#pragma once

namespace tarnwall::panel {

// Installs the panel's accessibility factory once per process (idempotent):
// a LinkLabel is reported with the role Link, its name and description as
// the window set them, its value the link's address, and the press action
// opening the link as a click does; the switch and buttons, labels and
// plain widgets of the main window with their roles, states and actions.
// On the platforms whose bridge is AT-SPI (xcb, Wayland) every rectangle is
// in the screen's pixels, as readers and magnifiers take it; elsewhere in
// Qt's own, which the bridge converts.
void InstallAccessibility();

}  // namespace tarnwall::panel
