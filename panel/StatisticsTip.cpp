#include "panel/StatisticsTip.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwall::panel {

namespace {

// Where the pointer sits inside the tip, so that the wheel scrolls it and
// leaving it closes it.
constexpr int kPointerInset = 6;

}  // namespace

QString TipPlainText(const QString& text) {
  int end = std::min<int>(text.size(), kMaxTipChars);
  int lines = 0;
  for (int i = 0; i < end; ++i) {
    if (text.at(i) == QLatin1Char('\n') && ++lines == kMaxTipLines) {
      end = i;
      break;
    }
  }
  return end < text.size() ? text.left(end) + QChar(0x2026) : text;
}

StatisticsTip::StatisticsTip(QWidget* owner) : QFrame(owner, Qt::ToolTip), view(new QTextEdit(this)) {
  setObjectName(QStringLiteral("statisticsTip"));
  setFrameShape(QFrame::Box);
  // The panel's window style sheet paints a map behind every widget; the
  // tip is a plain dark panel of its own.
  setStyleSheet(
      QStringLiteral("QWidget { background: #0D0D0D; color: white; }\n"
                     "QFrame#statisticsTip { border: 1px solid #878782; }\n"
                     "QTextEdit { border: none; }"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(view);
  view->setDocument(NewInertDocument(view));
  view->setReadOnly(true);
  view->setTextInteractionFlags(Qt::NoTextInteraction);
  view->setFocusPolicy(Qt::NoFocus);
  view->setLineWrapMode(QTextEdit::WidgetWidth);
  view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view->document()->setDefaultFont(owner->font());
}

void StatisticsTip::setContent(const StatisticsText& text) {
  hide();
  if (text.format == Qt::RichText) {
    view->setHtml(text.text);
  } else {
    view->setPlainText(TipPlainText(text.plain));
  }
}

void StatisticsTip::showFor(const QPoint& globalPos) {
  QScreen* screen = QGuiApplication::screenAt(globalPos);
  if (screen == nullptr) screen = parentWidget()->screen();
  const QRect room = screen->availableGeometry();
  const QMargins edges = contentsMargins() + layout()->contentsMargins();
  const int chrome = edges.left() + edges.right() + 2 * view->frameWidth();
  const int maxWidth = std::max(room.width() / 2, 1);
  const int maxHeight = std::max(room.height() / 2, 1);
  QTextDocument* document = view->document();
  // As wide as the text wants, within the bound; as tall as it then is,
  // within the bound, scrolling beyond it.
  document->setTextWidth(-1);
  const int ideal = static_cast<int>(document->idealWidth()) + chrome;
  const int width = std::clamp(ideal, std::min(parentWidget()->width(), maxWidth), maxWidth);
  const int scrollBar = view->verticalScrollBar()->sizeHint().width();
  document->setTextWidth(width - chrome - scrollBar);
  const int height = std::min(
      static_cast<int>(document->size().height()) + edges.top() + edges.bottom() + 2 * view->frameWidth(), maxHeight);
  QRect area(globalPos - QPoint(kPointerInset, kPointerInset), QSize(width, height));
  area.moveRight(std::min(area.right(), room.right()));
  area.moveBottom(std::min(area.bottom(), room.bottom()));
  area.moveLeft(std::max(area.left(), room.left()));
  area.moveTop(std::max(area.top(), room.top()));
  setGeometry(area);
  show();
  raise();
}

void StatisticsTip::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  hide();
}

void StatisticsTip::mousePressEvent(QMouseEvent* event) {
  QFrame::mousePressEvent(event);
  hide();
}

void StatisticsTip::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  QFrame::keyPressEvent(event);
}

}  // namespace tarnwall::panel
