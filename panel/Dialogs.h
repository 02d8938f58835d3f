// The modal boxes of the panel, behind a seam so that tests answer them
// without blocking. Called in the GUI thread only.
#pragma once

#include <QString>

class QWidget;

namespace tarnwall::panel {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A modal question with the buttons Yes and No and no default button; true
  // exactly when the answer is Yes.
  virtual bool askYesNo(QWidget* parent, const QString& title, const QString& text) = 0;
  // A modal warning with the single button OK.
  virtual void warn(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The real boxes (QMessageBox).
class MessageBoxDialogs final : public Dialogs {
 public:
  bool askYesNo(QWidget* parent, const QString& title, const QString& text) override;
  void warn(QWidget* parent, const QString& title, const QString& text) override;
};

}  // namespace tarnwall::panel
