// libFuzzer target: SplitAddressList on any bytes. Checks the split's
// contract: items joined with commas give back the widened text (less one
// trailing comma), no item holds a comma, every item is a view into the text,
// and the owning form gives the same items.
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
    const std::string_view bytes = items[i];
    if (bytes.find(',') != std::string_view::npos) __builtin_trap();
    if (!bytes.empty() && (bytes.data() < text.data() || bytes.data() + bytes.size() > text.data() + text.size())) {
      __builtin_trap();
    }
    if (i != 0) joined += u',';
    joined += items.Wide(i);
  }
  if (!(tarnwall::SplitAddressList(std::string(text)) == items.Texts())) __builtin_trap();
  std::u16string wide;
  for (const char c : text) wide += static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c)));
  if (!wide.empty() && wide.back() == u',') wide.pop_back();
  if (joined != wide) __builtin_trap();
  if (text.empty() != items.empty()) __builtin_trap();
  return 0;
}
