// Renders a widget as it stands into a PNG file, without a display (the
// offscreen platform is enough). Used where no window can be shown.
#pragma once

#include <QString>

class QWidget;

namespace tarnwall::panel {

// Grabs `widget` at its device pixel ratio and writes it to `path`; false
// when the file cannot be written.
bool RenderToPng(QWidget& widget, const QString& path);

}  // namespace tarnwall::panel
