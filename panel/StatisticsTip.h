// The whole statistics text for a pointer resting on the box, in place of a
// tool tip. Qt's tool tip sizes its window to the text, and a server's text
// can be as wide or as tall as it likes (one long word, thousands of lines, a
// table with a huge border): the tip's window buffer alone can take the
// process's memory. This window is bounded by the screen it opens on: the
// text wraps (anywhere, where a word is too long) and scrolls inside it.
#pragma once

#include <QFrame>
#include <QString>

#include "panel/StatisticsText.h"

class QTextEdit;

namespace tarnwall::panel {

// Plain text longer than this is cut, with "…", in the tip; the label's
// accessible description keeps it whole.
inline constexpr int kMaxTipChars = 4096;
inline constexpr int kMaxTipLines = 200;

// The part of `text` the tip shows: cut at kMaxTipLines lines or
// kMaxTipChars characters, whichever comes first, with "…" where it was cut.
QString TipPlainText(const QString& text);

class StatisticsTip final : public QFrame {
  Q_OBJECT

 public:
  // A window of its own (Qt::ToolTip) owned by `owner`, the statistics
  // label; hidden until showFor.
  explicit StatisticsTip(QWidget* owner);

  // What the tip shows from now on; hides it when it was showing.
  void setContent(const StatisticsText& text);
  // Shows the content near `globalPos` (the pointer), inside the available
  // area of the screen there and at most half its width and height.
  void showFor(const QPoint& globalPos);

 protected:
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QTextEdit* view;
};

}  // namespace tarnwall::panel
