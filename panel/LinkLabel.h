// A label that holds one hyperlink of the form, for keyboard and reader
// users: Tab lands on the link itself (a plain QLabel first takes the focus
// with no link marked, a stop nobody can see), and assistive technology is
// told it is a link (Accessibility.h).
#pragma once

#include <QLabel>

namespace tarnwall::panel {

class LinkLabel : public QLabel {
  Q_OBJECT

 public:
  explicit LinkLabel(QWidget* parent = nullptr);

 protected:
  void focusInEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;
};

}  // namespace tarnwall::panel
