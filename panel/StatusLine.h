// The service status line the panel shows in lblServiceStatus: the state
// table (a colour and a word per service state) and the rich-text lines built
// from it. Pure functions of the state and the translators installed at the
// time of the call; safe from any thread (the table is built once, then only
// read). Texts are translated in the context "ServiceControl".
#pragma once

#include <QString>

#include <cstdint>

namespace tarnwall::panel {

// "<span style='color: C;'>" + "Protection Service: %1" with the state's word
// ("Active" or "Inactive") + "</span>", C the state's colour; a state outside
// the table (1 to 7) is shown by its number, in black.
QString StatusLine(std::uint32_t state);

// The line shown when the service manager cannot be opened:
// "Protection Service: Error" in the error colour #803737.
QString ErrorLine();

// Occurs, case-sensitively, in the status line of exactly the states whose
// word is "Active": the colours of those states share their first six
// characters, and no other line carries them.
QString ActiveMarker();

// A line that StatusLine or ErrorLine built, in whichever language, built
// again with the translators installed now; the colour tells the state. Any
// other text is returned unchanged.
QString RetranslatedLine(const QString& line);

}  // namespace tarnwall::panel
