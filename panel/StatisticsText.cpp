#include "panel/StatisticsText.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>
#include <QVariant>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarnwall::panel {

namespace {

// Deepest nesting of frames and tables laid out; deeper text is shown plain,
// since layout recurses per level.
constexpr int kMaxFrameDepth = 8;
constexpr int kMaxTables = 64;
// Spans beyond this are cut: a table's cells are allocated per column and
// row it spans.
constexpr int kMaxSpan = 16;

// The scale of the box (a label of 181 x 91 px in a 211 x 101 px frame with
// an 8 px radius). Edges (borders, padding, spacing) stay as thin as the
// box's own; margins and indents within the box's width; no fixed width or
// height beyond two boxes. Percentages are of the text's own width.
constexpr qreal kMaxEdge = 8;
constexpr qreal kMaxMargin = 40;
constexpr qreal kMaxWidth = 2 * 181;
constexpr qreal kMaxHeight = 2 * 91;
constexpr qreal kMaxPercent = 100;

// A document that loads nothing: every resource it asks for is missing.
// QTextDocument's own loader would read any local path the markup names.
class InertDocument final : public QTextDocument {
 public:
  using QTextDocument::QTextDocument;

 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

struct CharChange {
  int start;
  int end;
  QTextCharFormat format;
};

// Invisible format characters (Unicode category Cf): the bidirectional
// embeddings, overrides and isolates (U+202A..202E, U+2066..2069), the
// directional marks, zero-width characters, the soft hyphen. They can make
// the box's words read as other words (a reversed run), so none is shown.
bool IsFormatCharacter(char32_t c) { return QChar::category(c) == QChar::Other_Format; }

QString WithoutFormatCharacters(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (int i = 0; i < text.size(); ++i) {
    char32_t c = text.at(i).unicode();
    int width = 1;
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
      width = 2;
    }
    if (!IsFormatCharacter(c)) out.append(text.constData() + i, width);
    i += width - 1;
  }
  return out;
}

// Holds a number property to [0, max], keeping its type (whole numbers
// stay whole); a missing property stays missing.
bool ClampNumber(QTextFormat& format, int property, qreal max) {
  if (!format.hasProperty(property)) return false;
  const QVariant stored = format.property(property);
  const qreal value = stored.toDouble();
  if (value >= 0 && value <= max) return false;  // also false for NaN
  const qreal clamped = value > max ? max : 0.0;
  if (stored.userType() == QMetaType::Int) {
    format.setProperty(property, static_cast<int>(clamped));
  } else {
    format.setProperty(property, clamped);
  }
  return true;
}

QTextLength ClampedLength(const QTextLength& length, qreal maxFixed, bool& changed) {
  const qreal max = length.type() == QTextLength::PercentageLength ? kMaxPercent : maxFixed;
  if (length.type() == QTextLength::VariableLength) return length;
  const qreal value = length.rawValue();
  if (value >= 0 && value <= max) return length;
  changed = true;
  return QTextLength(length.type(), value > max ? max : 0.0);
}

bool ClampLength(QTextFormat& format, int property, qreal maxFixed) {
  if (!format.hasProperty(property)) return false;
  bool changed = false;
  const QTextLength length = ClampedLength(format.lengthProperty(property), maxFixed, changed);
  if (changed) format.setProperty(property, length);
  return changed;
}

bool ClampAll(QTextFormat& format, std::initializer_list<int> properties, qreal max) {
  bool changed = false;
  for (int property : properties) changed |= ClampNumber(format, property, max);
  return changed;
}

bool Clear(QTextFormat& format, std::initializer_list<int> properties) {
  bool changed = false;
  for (int property : properties) {
    if (format.hasProperty(property)) {
      format.clearProperty(property);
      changed = true;
    }
  }
  return changed;
}

// What a server may not choose for any part of the box: pictures, colours
// (the status line's colours tell the service's state; the box's text is
// the palette's white), the direction of the text.
constexpr std::initializer_list<int> kNeverShown = {QTextFormat::BackgroundImageUrl, QTextFormat::ForegroundBrush,
                                                    QTextFormat::BackgroundBrush,    QTextFormat::TextOutline,
                                                    QTextFormat::TextUnderlineColor, QTextFormat::LayoutDirection};

// Characters no larger than the box's title (12 pt; the box's own 10 pt
// font one HTML size step up), no spacing of the server's own.
constexpr qreal kMaxPointSize = 12;
constexpr int kMaxPixelSize = 16;  // 12 pt at 96 dots per inch
constexpr int kMaxSizeAdjustment = 1;

bool TameChar(QTextCharFormat& format) {
  bool changed = Clear(format, kNeverShown);
  changed |= Clear(format, {QTextFormat::FontLetterSpacing, QTextFormat::FontLetterSpacingType,
                            QTextFormat::FontWordSpacing, QTextFormat::FontStretch});
  if (format.hasProperty(QTextFormat::FontPointSize) && !(format.fontPointSize() <= kMaxPointSize)) {
    format.setFontPointSize(kMaxPointSize);
    changed = true;
  }
  if (format.hasProperty(QTextFormat::FontPixelSize) &&
      format.intProperty(QTextFormat::FontPixelSize) > kMaxPixelSize) {
    format.setProperty(QTextFormat::FontPixelSize, kMaxPixelSize);
    changed = true;
  }
  if (format.hasProperty(QTextFormat::FontSizeAdjustment) &&
      format.intProperty(QTextFormat::FontSizeAdjustment) > kMaxSizeAdjustment) {
    format.setProperty(QTextFormat::FontSizeAdjustment, kMaxSizeAdjustment);
    changed = true;
  }
  if (format.isTableCellFormat()) {
    changed |= ClampAll(
        format,
        {QTextFormat::TableCellTopPadding, QTextFormat::TableCellBottomPadding, QTextFormat::TableCellLeftPadding,
         QTextFormat::TableCellRightPadding, QTextFormat::TableCellTopBorder, QTextFormat::TableCellBottomBorder,
         QTextFormat::TableCellLeftBorder, QTextFormat::TableCellRightBorder},
        kMaxEdge);
    changed |= Clear(format, {QTextFormat::TableCellTopBorderBrush, QTextFormat::TableCellBottomBorderBrush,
                              QTextFormat::TableCellLeftBorderBrush, QTextFormat::TableCellRightBorderBrush});
  }
  return changed;
}

bool TameBlock(QTextBlockFormat& format) {
  bool changed = Clear(format, kNeverShown);
  // Lines of a <pre> may wrap where the whole text is shown (StatisticsTip).
  changed |= Clear(format, {QTextFormat::BlockNonBreakableLines, QTextFormat::LineHeight, QTextFormat::LineHeightType});
  changed |= ClampAll(format,
                      {QTextFormat::BlockTopMargin, QTextFormat::BlockBottomMargin, QTextFormat::BlockLeftMargin,
                       QTextFormat::BlockRightMargin, QTextFormat::TextIndent},
                      kMaxMargin);
  changed |= ClampNumber(format, QTextFormat::BlockIndent, 2);
  changed |= ClampLength(format, QTextFormat::BlockTrailingHorizontalRulerWidth, kMaxWidth);
  return changed;
}

bool TameFrameFormat(QTextFrameFormat& format) {
  bool changed = Clear(format, kNeverShown);
  changed |= Clear(format, {QTextFormat::FrameBorderBrush});
  changed |= ClampAll(format,
                      {QTextFormat::FrameBorder, QTextFormat::FramePadding, QTextFormat::TableCellSpacing,
                       QTextFormat::TableCellPadding},
                      kMaxEdge);
  changed |= ClampAll(format,
                      {QTextFormat::FrameMargin, QTextFormat::FrameTopMargin, QTextFormat::FrameBottomMargin,
                       QTextFormat::FrameLeftMargin, QTextFormat::FrameRightMargin},
                      kMaxMargin);
  changed |= ClampLength(format, QTextFormat::FrameWidth, kMaxWidth);
  changed |= ClampLength(format, QTextFormat::FrameHeight, kMaxHeight);
  if (format.hasProperty(QTextFormat::TableColumnWidthConstraints)) {
    QVector<QTextLength> widths = format.lengthVectorProperty(QTextFormat::TableColumnWidthConstraints);
    bool widthsChanged = false;
    for (QTextLength& width : widths) width = ClampedLength(width, kMaxWidth, widthsChanged);
    if (widthsChanged) {
      format.setProperty(QTextFormat::TableColumnWidthConstraints, QVariant::fromValue(widths));
      changed = true;
    }
  }
  return changed;
}

// Frames and tables held to the box's scale; false when nested too deep or
// when a cell spans more than a table may.
bool TameFrames(QTextFrame* frame, int depth) {
  if (depth > kMaxFrameDepth) return false;
  QTextFrameFormat format = frame->frameFormat();
  if (TameFrameFormat(format)) frame->setFrameFormat(format);
  if (auto* table = qobject_cast<QTextTable*>(frame)) {
    for (int row = 0; row < table->rows(); ++row) {
      for (int column = 0; column < table->columns(); ++column) {
        QTextTableCell cell = table->cellAt(row, column);
        if (cell.rowSpan() > kMaxSpan || cell.columnSpan() > kMaxSpan) return false;
        QTextCharFormat cellFormat = cell.format();
        if (TameChar(cellFormat)) cell.setFormat(cellFormat);
      }
    }
  }
  for (QTextFrame* child : frame->childFrames()) {
    if (!TameFrames(child, depth + 1)) return false;
  }
  return true;
}

// Drops every picture and invisible format character and tames every
// block, list and character format. The changes are gathered first and
// applied after the walk, since applying them merges the fragments being
// walked.
void TameText(QTextDocument& document) {
  std::vector<int> removed;
  std::vector<CharChange> chars;
  std::vector<std::pair<int, QTextBlockFormat>> blocks;
  std::vector<QTextList*> lists;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat blockFormat = block.blockFormat();
    if (TameBlock(blockFormat)) blocks.emplace_back(block.position(), blockFormat);
    if (QTextList* list = block.textList();
        list != nullptr && std::find(lists.begin(), lists.end(), list) == lists.end()) {
      lists.push_back(list);
    }
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      QTextCharFormat format = fragment.charFormat();
      if (format.isImageFormat()) {
        for (int i = 0; i < fragment.length(); ++i) removed.push_back(fragment.position() + i);
        continue;
      }
      const QString text = fragment.text();
      for (int i = 0; i < text.size(); ++i) {
        // A character outside the basic plane is two positions in the
        // document, and both go.
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
        if (IsFormatCharacter(c)) {
          removed.push_back(fragment.position() + i);
          if (pair) removed.push_back(fragment.position() + i + 1);
        }
        if (pair) ++i;
      }
      if (TameChar(format)) {
        chars.push_back({fragment.position(), fragment.position() + fragment.length(), format});
      }
    }
  }
  for (QTextList* list : lists) {
    QTextListFormat format = list->format();
    bool changed = Clear(format, kNeverShown);
    changed |= ClampNumber(format, QTextFormat::ListIndent, 4);
    if (changed) list->setFormat(format);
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
  std::sort(removed.begin(), removed.end());
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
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

QTextDocument* NewInertDocument(QObject* parent) { return new InertDocument(parent); }

StatisticsText PrepareStatisticsText(const QString& received, const QFont& font) {
  if (received.size() > kMaxStatisticsChars) {
    return Plain(WithoutFormatCharacters(received.left(kMaxStatisticsChars)) + QChar(0x2026));
  }
  const QString body = WithoutFormatCharacters(received);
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
