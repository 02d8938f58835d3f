#include "panel/StatisticsText.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>
#include <QVariant>

#include <vector>

namespace tarnwall::panel {

namespace {

// Deepest nesting of frames and tables laid out; deeper text is shown plain,
// since layout recurses per level.
constexpr int kMaxFrameDepth = 8;
constexpr int kMaxTables = 64;
constexpr qreal kMaxPointSize = 48;
constexpr int kMaxPixelSize = 64;

// A document that loads nothing: every resource it asks for is missing.
// QTextDocument's own loader would read any local path the markup names.
class InertDocument final : public QTextDocument {
 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

struct CharChange {
  int start;
  int end;
  QTextCharFormat format;
};

// Clears what would make the layout fetch a picture and caps font sizes.
// Returns false when the format cannot be made safe here.
bool Tame(QTextCharFormat& format) {
  bool changed = false;
  if (format.hasProperty(QTextFormat::BackgroundImageUrl)) {
    format.clearProperty(QTextFormat::BackgroundImageUrl);
    changed = true;
  }
  if (format.hasProperty(QTextFormat::FontPointSize) && format.fontPointSize() > kMaxPointSize) {
    format.setFontPointSize(kMaxPointSize);
    changed = true;
  }
  if (format.hasProperty(QTextFormat::FontPixelSize) &&
      format.intProperty(QTextFormat::FontPixelSize) > kMaxPixelSize) {
    format.setProperty(QTextFormat::FontPixelSize, kMaxPixelSize);
    changed = true;
  }
  return changed;
}

// Frames and tables: no background pictures; false when nested too deep.
bool TameFrames(QTextFrame* frame, int depth) {
  if (depth > kMaxFrameDepth) return false;
  QTextFrameFormat format = frame->frameFormat();
  if (format.hasProperty(QTextFormat::BackgroundImageUrl)) {
    format.clearProperty(QTextFormat::BackgroundImageUrl);
    frame->setFrameFormat(format);
  }
  if (auto* table = qobject_cast<QTextTable*>(frame)) {
    for (int row = 0; row < table->rows(); ++row) {
      for (int column = 0; column < table->columns(); ++column) {
        QTextTableCell cell = table->cellAt(row, column);
        QTextCharFormat cellFormat = cell.format();
        if (Tame(cellFormat)) cell.setFormat(cellFormat);
      }
    }
  }
  for (QTextFrame* child : frame->childFrames()) {
    if (!TameFrames(child, depth + 1)) return false;
  }
  return true;
}

// Drops every picture and tames every block and character format. The
// changes are gathered first and applied after the walk, since applying
// them merges the fragments being walked.
void TameText(QTextDocument& document) {
  std::vector<int> pictures;
  std::vector<CharChange> chars;
  std::vector<std::pair<int, QTextBlockFormat>> blocks;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat blockFormat = block.blockFormat();
    if (blockFormat.hasProperty(QTextFormat::BackgroundImageUrl)) {
      blockFormat.clearProperty(QTextFormat::BackgroundImageUrl);
      blocks.emplace_back(block.position(), blockFormat);
    }
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      QTextCharFormat format = fragment.charFormat();
      if (format.isImageFormat()) {
        for (int i = 0; i < fragment.length(); ++i) pictures.push_back(fragment.position() + i);
      } else if (Tame(format)) {
        chars.push_back({fragment.position(), fragment.position() + fragment.length(), format});
      }
    }
  }
  QTextCursor cursor(&document);
  for (const auto& [position, format] : blocks) {
    cursor.setPosition(position);
    cursor.setBlockFormat(format);
  }
  for (const CharChange& change : chars) {
    cursor.setPosition(change.start);
    cursor.setPosition(change.end, QTextCursor::KeepAnchor);
    cursor.setCharFormat(change.format);
  }
  for (auto it = pictures.rbegin(); it != pictures.rend(); ++it) {
    cursor.setPosition(*it);
    cursor.deleteChar();
  }
}

// What the rebuilt text may not hold: any reference the label would fetch.
bool NamesAResource(const QString& html) {
  return html.contains(QLatin1String("<img"), Qt::CaseInsensitive) ||
         html.contains(QLatin1String("url("), Qt::CaseInsensitive) ||
         html.contains(QLatin1String("background="), Qt::CaseInsensitive) ||
         html.contains(QLatin1String("<link"), Qt::CaseInsensitive);
}

StatisticsText Plain(const QString& text) { return {text, Qt::PlainText, text}; }

}  // namespace

StatisticsText PrepareStatisticsText(const QString& body, const QFont& font) {
  if (body.size() > kMaxStatisticsChars) return Plain(body.left(kMaxStatisticsChars) + QChar(0x2026));
  if (!Qt::mightBeRichText(body)) return Plain(body);
  if (body.count(QLatin1String("<table"), Qt::CaseInsensitive) > kMaxTables) return Plain(body);
  InertDocument document;
  document.setUndoRedoEnabled(false);
  document.setDefaultFont(font);
  document.setHtml(body);
  if (!TameFrames(document.rootFrame(), 0)) return Plain(body);
  TameText(document);
  const QString html = document.toHtml();
  if (NamesAResource(html)) return Plain(document.toPlainText());
  return {html, Qt::RichText, document.toPlainText()};
}

}  // namespace tarnwall::panel
