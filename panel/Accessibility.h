// What assistive technology sees of the form beyond the names and
// descriptions the window sets: the link labels (LinkLabel) as links.
#pragma once

namespace tarnwall::panel {

// Installs the panel's accessibility factory once per process (idempotent):
// a LinkLabel is reported with the role Link, its name and description as
// the window set them, its value the link's address, and the press action
// opening the link as a click does.
void InstallAccessibility();

}  // namespace tarnwall::panel
