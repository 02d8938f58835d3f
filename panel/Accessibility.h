// What assistive technology sees of the form beyond the names and
// descriptions the window sets: the link labels as links.
#pragma once

class QLabel;

namespace tarnwall::panel {

// Installs the panel's accessibility factory once per process (idempotent):
// labels marked by MarkAsLink are reported with the role Link, their name
// the link's words, their value its address, and the press action opening
// it as a click does.
void InstallAccessibility();

// Marks `label`, which holds one hyperlink, to be reported as a link.
void MarkAsLink(QLabel& label);

}  // namespace tarnwall::panel
