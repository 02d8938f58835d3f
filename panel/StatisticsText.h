// The server's statistics text made safe to show. The label renders markup,
// but a text from the network must not make the panel read files, devices or
// the network (an image source, a style sheet link, a background picture)
// nor grow without bound (a huge picture, a huge font, nesting without end).
#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <Qt>

class QTextDocument;

namespace tarnwall::panel {

struct StatisticsText {
  QString text;                           // what the label is given
  Qt::TextFormat format = Qt::PlainText;  // how the label reads `text`
  QString plain;                          // the words alone, for readers and the tooltip
};

// Longest body shown; a longer one is shown cut, as plain text.
inline constexpr int kMaxStatisticsChars = 16 * 1024;

// Invisible format characters (bidirectional controls, zero-width and other
// Unicode Cf characters) are removed first, from plain text and markup
// alike. A body that looks like markup becomes rich text rebuilt from its
// parse with every resource reference removed (pictures dropped, background
// pictures and style sheet links ignored) and laid out on the box's own
// scale: borders, padding and spacing as thin as the box's, fixed widths
// and heights of at most two boxes, no colours of the server's own, no font
// larger than the box's title; nothing is loaded while it is parsed. A body
// without markup, or one nested too deeply or spanning too many cells to lay
// out cheaply, is shown as the plain text it is. `font` is the label's, so
// the rebuilt text keeps the label's look. Safe on any thread.
StatisticsText PrepareStatisticsText(const QString& body, const QFont& font);

// A document that loads no resource (every picture or sheet it names is
// missing), for showing a prepared text anywhere else. GUI thread only when
// `parent` lives there.
QTextDocument* NewInertDocument(QObject* parent);

}  // namespace tarnwall::panel
