// The service status line the panel shows in lblServiceStatus: the state
// table (a colour and a word per service state) and the rich-text lines built
// from it. Pure functions of the state and the translators installed at the
// time of the call; safe from any thread (the table is built once, then only
// read). Texts are translated in the context "ServiceControl".
//
// Every colour reads at 4.5:1 or more against the near-black map behind the
// line, the error and the out-of-table colours included.
#pragma once

#include <QString>

#include <cstdint>

namespace tarnwall::panel {

// "<span style='color: C;'>" + "Protection Service: %1" with the state's word
// ("Active" or "Inactive") + "</span>", C the state's colour; a state outside
// the table (1 to 7) is shown by its number, in a neutral grey.
QString StatusLine(std::uint32_t state);

// The line shown when the service manager cannot be opened:
// "Protection Service: Error" in the error colour.
QString ErrorLine();

// True for the states whose word is "Active" (start pending, running,
// continue pending, pause pending, paused); false for every other value.
bool IsActiveState(std::uint32_t state);

}  // namespace tarnwall::panel
