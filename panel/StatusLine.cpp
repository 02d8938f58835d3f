#include "panel/StatusLine.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <map>

#include "common/ProtectedLiteral.h"
#include "platform/ServiceManager.h"

namespace platform = tarnwall::platform;

namespace tarnwall::panel {

namespace {

struct StateEntry {
  QString colour;
  const char* word;  // untranslated; translated whenever a line is built
};

QString Literal(const char* text) { return QString::fromUtf8(text); }

// Each state has a colour of its own, readable on the map's near-black
// ground (at least 4.5:1); the active ones share the marker's first six
// characters.
const std::map<std::uint32_t, StateEntry>& StateTable() {
  static const std::map<std::uint32_t, StateEntry> table = [] {
    const char* active = QT_TRANSLATE_NOOP("ServiceControl", "Active");
    const char* inactive = QT_TRANSLATE_NOOP("ServiceControl", "Inactive");
    return std::map<std::uint32_t, StateEntry>{
        {platform::kServiceStopped, {Literal(TW_LITERAL("#E74C3C").Text()), inactive}},
        {platform::kServiceStartPending, {Literal(TW_LITERAL("#07970A").Text()), active}},
        {platform::kServiceStopPending, {Literal(TW_LITERAL("#D35400").Text()), inactive}},
        {platform::kServiceRunning, {Literal(TW_LITERAL("#07970D").Text()), active}},
        {platform::kServiceContinuePending, {Literal(TW_LITERAL("#07970B").Text()), active}},
        {platform::kServicePausePending, {Literal(TW_LITERAL("#07970C").Text()), active}},
        {platform::kServicePaused, {Literal(TW_LITERAL("#07970E").Text()), active}},
    };
  }();
  return table;
}

QString Coloured(const QString& colour, const QString& text) {
  return QStringLiteral("<span style='color: %1;'>").arg(colour) + text + QStringLiteral("</span>");
}

QString Frame(const QString& filling) {
  return QCoreApplication::translate("ServiceControl", "Protection Service: %1").arg(filling);
}

const QString kErrorColour = QStringLiteral("#803737");
const QString kUnknownColour = QStringLiteral("black");

}  // namespace

QString StatusLine(std::uint32_t state) {
  const auto& table = StateTable();
  const auto entry = table.find(state);
  if (entry == table.end()) return Coloured(kUnknownColour, Frame(QString::number(state)));
  return Coloured(entry->second.colour, Frame(QCoreApplication::translate("ServiceControl", entry->second.word)));
}

QString ErrorLine() {
  return Coloured(kErrorColour, QCoreApplication::translate("ServiceControl", "Protection Service: Error"));
}

QString ActiveMarker() { return Literal(TW_LITERAL("<span style='color: #07970").Text()); }

QString RetranslatedLine(const QString& line) {
  static const QRegularExpression shape(QStringLiteral("^<span style='color: ([^;']+);'>(.*)</span>$"));
  const QRegularExpressionMatch match = shape.match(line);
  if (!match.hasMatch()) return line;
  const QString colour = match.captured(1);
  if (colour == kErrorColour) return ErrorLine();
  if (colour == kUnknownColour) {
    // The number is the frame's filling, at its end in every language.
    static const QRegularExpression number(QStringLiteral("(\\d+)$"));
    const QRegularExpressionMatch digits = number.match(match.captured(2));
    bool ok = false;
    const std::uint32_t state = digits.hasMatch() ? digits.captured(1).toUInt(&ok) : 0;
    return ok && StateTable().count(state) == 0 ? StatusLine(state) : line;
  }
  for (const auto& [state, entry] : StateTable()) {
    if (entry.colour == colour) return StatusLine(state);
  }
  return line;
}

}  // namespace tarnwall::panel
