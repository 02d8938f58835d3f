#include "panel/Dialogs.h"

#include <QMessageBox>

namespace tarnwall::panel {

bool MessageBoxDialogs::askYesNo(QWidget* parent, const QString& title, const QString& text) {
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) ==
         QMessageBox::Yes;
}

void MessageBoxDialogs::warn(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text, QMessageBox::Ok);
}

}  // namespace tarnwall::panel
