#include "common/ByteTexts.h"

#include <limits>
#include <ostream>
#include <stdexcept>

namespace tarnwall {

ByteTexts::ByteTexts(const char* text, std::vector<std::uint32_t> starts) : text(text), starts(std::move(starts)) {}

ByteTexts::ByteTexts(std::string&& text, std::vector<std::uint32_t> starts)
    : owned(std::make_unique<std::string>(std::move(text))), starts(std::move(starts)) {
  // The heap text does not move with the list.
  this->text = owned->data();
}

ByteTexts::ByteTexts(std::span<const std::string_view> items) : owned(std::make_unique<std::string>()) {
  std::size_t bytes = 0;
  for (const std::string_view item : items) bytes += item.size() + 1;
  if (bytes >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("text list too long");
  owned->reserve(bytes);
  starts.reserve(items.empty() ? 0 : items.size() + 1);
  for (const std::string_view item : items) {
    starts.push_back(static_cast<std::uint32_t>(owned->size()));
    owned->append(item);
    owned->push_back(',');
  }
  if (!items.empty()) starts.push_back(static_cast<std::uint32_t>(owned->size()));
  text = owned->data();
}

std::u16string WidenBytes(std::string_view bytes) {
  // Through signed char: the sign extension whatever the signedness of char.
  std::u16string wide(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    wide[i] = static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(bytes[i])));
  }
  return wide;
}

std::u16string ByteTexts::Wide(std::size_t i) const { return WidenBytes((*this)[i]); }

std::vector<std::u16string> ByteTexts::Texts() const {
  std::vector<std::u16string> texts;
  texts.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) texts.push_back(Wide(i));
  return texts;
}

bool operator==(const ByteTexts& list, const std::vector<std::u16string>& texts) {
  if (list.size() != texts.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (list.Wide(i) != texts[i]) return false;
  }
  return true;
}

void PrintTo(const ByteTexts& list, std::ostream* out) {
  *out << '{';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) *out << ", ";
    if (i == 32) {
      *out << "... " << list.size() - i << " more";
      break;
    }
    *out << '"';
    for (const char c : list[i]) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F) {
        *out << c;
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        *out << "\\x" << kHex[byte >> 4] << kHex[byte & 15];
      }
    }
    *out << '"';
  }
  *out << '}';
}

}  // namespace tarnwall
