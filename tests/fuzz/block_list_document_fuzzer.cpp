// libFuzzer target: ParseBlockListDocument against nlohmann::json::parse on
// any bytes. Both must give the same value with the same types all the way
// down, or both throw the same exception type with the same id and message.
// The fast path on its own must never accept a text the general parser
// rejects or reads differently.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/BlockListDocument.h"
#include "tests/net/JsonParseOutcome.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwall::test;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const JsonParseOutcome general = RunJsonParse([&] { return nlohmann::json::parse(text); });
  const JsonParseOutcome ours = RunJsonParse([&] { return tarnwall::ParseBlockListDocument(text); });
  if (!SameOutcome(general, ours)) __builtin_trap();

  if (const auto fast = tarnwall::ParseCommonDocumentShape(text)) {
    if (general.threw || !StrictlyEqual(*fast, general.value)) __builtin_trap();
  }
  return 0;
}
