#include "panel/LinkLabel.h"

#include <QFocusEvent>

#include "panel/Accessibility.h"

namespace tarnwall::panel {

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) { InstallAccessibility(); }

void LinkLabel::focusInEvent(QFocusEvent* event) {
  QLabel::focusInEvent(event);
  // Reached by Tab or Shift+Tab: mark the link at once, so this stop is the
  // link and the next Tab leaves the label.
  if (event->reason() == Qt::TabFocusReason) focusNextPrevChild(true);
  if (event->reason() == Qt::BacktabFocusReason) focusNextPrevChild(false);
}

}  // namespace tarnwall::panel
