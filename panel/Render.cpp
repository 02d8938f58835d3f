/*
 * Paints a widget into a pixmap and saves it as PNG, whatever suffix `path` has.
 */
#include "panel/Render.h"

#include <QPixmap>
#include <QWidget>

namespace tarnwall::panel {

bool RenderToPng(QWidget& widget, const QString& path) { return widget.grab().save(path, "PNG"); }

}  // namespace tarnwall::panel
