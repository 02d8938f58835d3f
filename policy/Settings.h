// The administrator's settings file as one cycle reads it: parsed once, every
// member named here beside its wire name, so the rest of the cycle works on
// values and never on the raw document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwall::policy {

struct Settings {
  // "stats": a JSON boolean; the summary line after every applied list.
  bool summaryLogging = false;
  // "neverBlock": an array of address texts the service never blocks. Only
  // the entries that read as an IP address are here.
  std::vector<std::string> neverBlock;
  // The entries of "neverBlock" that were skipped (no string, or no IP
  // address), shortened to one log line's worth each; a member that is no
  // array is one such entry. Empty when every entry is usable.
  std::vector<std::string> skippedEntries;
};

// The one address check of the settings: true for a text that reads as an
// IPv4 or IPv6 address, as the filter engine reads it.
using AddressCheck = bool (*)(std::string_view text);

// The settings of `document` (JSON null before the first good read). The
// summary member keeps its strict reading: absent, an empty document or null
// mean off; another document than an object, or a member that is no boolean,
// raises the JSON library's type error. A bad "neverBlock" never raises: its
// bad entries are skipped and named in `skippedEntries`, the good ones kept.
Settings ParseSettings(const nlohmann::json& document, AddressCheck isAddress);

}  // namespace tarnwall::policy
