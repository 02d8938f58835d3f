#include "panel/Dialogs.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace tarnwall::panel {

namespace {

// Qt 5 names the standard buttons in the context "QPlatformTheme", which its
// Swedish catalogue does not cover; the panel's catalogue carries these, so a
// box's buttons speak the language of its text.
[[maybe_unused]] const char* const kQtButtonTexts[] = {
    QT_TRANSLATE_NOOP("QPlatformTheme", "&Yes"),
    QT_TRANSLATE_NOOP("QPlatformTheme", "&No"),
};

// A box on the window inherits the window's selector-less sheet, so each
// widget in it would paint its own copy of the map from its own corner. The
// box keeps its copy and what it holds paints none: one continuous map.
// NOTE: Qt does not restyle buttons made before a sheet is set, so the sheet
// comes first and the buttons after it.
QMessageBox::StandardButton RunBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                   QMessageBox::StandardButtons buttons) {
  QMessageBox box(parent);
  box.setStyleSheet(QStringLiteral("QLabel, QDialogButtonBox, QPushButton { background: none; }"));
  box.setIcon(icon);
  box.setWindowTitle(title);
  box.setText(text);
  box.setStandardButtons(buttons);
  box.setDefaultButton(QMessageBox::NoButton);
  box.exec();
  return box.standardButton(box.clickedButton());
}

}  // namespace

bool MessageBoxDialogs::askYesNo(QWidget* parent, const QString& title, const QString& text) {
  return RunBox(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void MessageBoxDialogs::warn(QWidget* parent, const QString& title, const QString& text) {
  RunBox(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
}

}  // namespace tarnwall::panel
