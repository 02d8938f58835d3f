#include "panel/StatusLine.h"

#include <QCoreApplication>

#include <map>

#include "common/ProtectedLiteral.h"
#include "panel/Literal.h"
#include "platform/ServiceManager.h"

namespace platform = tarnwall::platform;

namespace tarnwall::panel {

namespace {

struct StateEntry {
  QString colour;
  const char* word;  // untranslated; translated whenever a line is built
  bool active;
};

// Each state has a colour of its own, readable on the map's near-black
// ground (at least 4.5:1): reds and orange for the stopping side, greens for
// running, yellows for paused.
const std::map<std::uint32_t, StateEntry>& StateTable() {
  static const std::map<std::uint32_t, StateEntry> table = [] {
    const char* active = QT_TRANSLATE_NOOP("ServiceControl", "Active");
    const char* inactive = QT_TRANSLATE_NOOP("ServiceControl", "Inactive");
    return std::map<std::uint32_t, StateEntry>{
        {platform::kServiceStopped, {Literal(TW_LITERAL("#E74C3C").Text()), inactive, false}},
        {platform::kServiceStartPending, {Literal(TW_LITERAL("#7DCEA0").Text()), active, true}},
        {platform::kServiceStopPending, {Literal(TW_LITERAL("#E59866").Text()), inactive, false}},
        {platform::kServiceRunning, {Literal(TW_LITERAL("#2ECC71").Text()), active, true}},
        {platform::kServiceContinuePending, {Literal(TW_LITERAL("#58D68D").Text()), active, true}},
        {platform::kServicePausePending, {Literal(TW_LITERAL("#F4D03F").Text()), active, true}},
        {platform::kServicePaused, {Literal(TW_LITERAL("#F7DC6F").Text()), active, true}},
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

// The error red and the grey of an unknown state, light enough for the map.
const QString kErrorColour = QStringLiteral("#FF7B7B");
const QString kUnknownColour = QStringLiteral("#C0C0C0");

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

bool IsActiveState(std::uint32_t state) {
  const auto entry = StateTable().find(state);
  return entry != StateTable().end() && entry->second.active;
}

}  // namespace tarnwall::panel
