#include "policy/Settings.h"

#include <algorithm>

#include "common/ProtectedLiteral.h"

namespace tarnwall::policy {

namespace {

constexpr std::size_t kShownEntryBytes = 64;

// A text from the settings file made fit for a log line: at most 64 bytes,
// bytes outside printable ASCII as '?'.
std::string Shown(std::string text) {
  if (text.size() > kShownEntryBytes) text.resize(kShownEntryBytes);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return text;
}

bool SummaryLogging(const nlohmann::json& document) {
  const std::string member = TW_LITERAL("stats").Text();
  if (document.is_null()) return false;
  if ((document.is_object() || document.is_array()) && document.empty()) return false;
  if (document.is_object()) {
    const auto it = document.find(member);
    return it != document.end() && it->get<bool>();
  }
  return document.at(member).get<bool>();
}

void ReadNeverBlock(const nlohmann::json& document, AddressCheck isAddress, Settings& settings) {
  if (!document.is_object()) return;
  const auto it = document.find(TW_LITERAL("neverBlock").Text());
  if (it == document.end()) return;
  if (!it->is_array()) {
    settings.skippedEntries.push_back(Shown(it->dump()));
    return;
  }
  for (const nlohmann::json& entry : *it) {
    if (entry.is_string() && isAddress(entry.get_ref<const std::string&>())) {
      settings.neverBlock.push_back(entry.get<std::string>());
    } else {
      settings.skippedEntries.push_back(Shown(entry.is_string() ? entry.get<std::string>() : entry.dump()));
    }
  }
}

}  // namespace

Settings ParseSettings(const nlohmann::json& document, AddressCheck isAddress) {
  Settings settings;
  settings.summaryLogging = SummaryLogging(document);
  ReadNeverBlock(document, isAddress, settings);
  return settings;
}

}  // namespace tarnwall::policy
