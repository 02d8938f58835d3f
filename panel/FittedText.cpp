#include "panel/FittedText.h"

#include <QFontMetrics>
#include <QLabel>
#include <QTextDocument>

namespace tarnwall::panel {

namespace {

bool Fits(const QLabel& label, const QString& text) {
  const QRect room = label.contentsRect();
  const QFontMetrics metrics(label.font());
  if (!label.wordWrap()) return metrics.horizontalAdvance(text) <= room.width();
  const QRect needed =
      metrics.boundingRect(QRect(0, 0, room.width(), 1 << 20), int(label.alignment()) | Qt::TextWordWrap, text);
  return needed.width() <= room.width() && needed.height() <= room.height();
}

}  // namespace

QString FitLabelText(const QLabel& label, const QString& text, const QString& tail) {
  if (Fits(label, text + tail)) return text + tail;
  const QChar ellipsis(0x2026);
  // The longest head that fits: fitting only shrinks as the head grows.
  int low = 0;
  int high = text.size();
  while (low < high) {
    const int middle = (low + high + 1) / 2;
    if (Fits(label, text.left(middle).trimmed() + ellipsis + tail)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return text.left(low).trimmed() + ellipsis + tail;
}

bool LabelTextFits(const QLabel& label) {
  const bool rich =
      label.textFormat() == Qt::RichText || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
  if (!rich) return Fits(label, label.text());
  QTextDocument document;
  document.setDefaultFont(label.font());
  document.setDocumentMargin(0);
  document.setHtml(label.text());
  const QRect room = label.contentsRect();
  if (label.wordWrap()) document.setTextWidth(room.width());
  return document.idealWidth() <= room.width() && document.size().height() <= room.height();
}

}  // namespace tarnwall::panel
