#include "panel/LinkLabel.h"

#include <QFocusEvent>

#include "panel/Accessibility.h"

namespace tarnwall::panel {

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) { InstallAccessibility(); }

void LinkLabel::focusInEvent(QFocusEvent* event) {
  QLabel::focusInEvent(event);
  // Reached by Tab or Shift+Tab: mark the link at once, so this stop is the
  // link and the next Tab leaves the label.
  if (event->reason() == Qt::TabFocusReason) QLabel::focusNextPrevChild(true);
  if (event->reason() == Qt::BacktabFocusReason) QLabel::focusNextPrevChild(false);
}

bool LinkLabel::focusNextPrevChild(bool next) {
  // One link per label: from the marked link, Tab and Shift+Tab leave the
  // label. (QLabel would look for another link from the marked one, and
  // backwards it finds the same link again: Shift+Tab stayed here.)
  return QWidget::focusNextPrevChild(next);
}

}  // namespace tarnwall::panel
