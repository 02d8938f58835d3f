// libFuzzer target: SplitAddressList on any bytes. Checks the split's
// contract: items joined with commas give back the widened text (less one
// trailing comma), and no item holds a comma.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/PayloadDecoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto items = tarnwall::SplitAddressList(text);

  std::u16string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].find(u',') != std::u16string::npos) __builtin_trap();
    if (i != 0) joined += u',';
    joined += items[i];
  }
  std::u16string wide;
  for (const char c : text) wide += static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c)));
  if (!wide.empty() && wide.back() == u',') wide.pop_back();
  if (joined != wide) __builtin_trap();
  if (text.empty() != items.empty()) __builtin_trap();
  return 0;
}
