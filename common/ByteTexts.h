// A list of texts in their one-byte form (each byte one UTF-16 unit,
// sign-extended: 0xE9 -> 0xFFE9) as one text and where each item begins:
// a million addresses are one block of bytes and one array of 4-byte
// offsets, not a million strings (nor a million 16-byte views). The split of
// the block-list document makes one; the filter engine takes one; the stored
// list is one. Item i is the bytes from Starts()[i] up to the one before
// Starts()[i + 1] (its separator, of any value, or the end of the text).
//
// A list refers to a text the caller keeps alive, or owns it (moved in, or
// joined from separate texts). Move-only; no locking.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwall {

class ByteTexts {
 public:
  // Refers to `text`, whose items begin at `starts` (one entry more than
  // there are items, or none for an empty list; each start at most 2^32 - 1).
  ByteTexts(const char* text, std::vector<std::uint32_t> starts);
  // Owns `text`.
  ByteTexts(std::string&& text, std::vector<std::uint32_t> starts);
  // A copy of `items`, joined into one text of its own.
  explicit ByteTexts(std::span<const std::string_view> items);
  explicit ByteTexts(const std::vector<std::string_view>& items)
      : ByteTexts(std::span<const std::string_view>(items)) {}
  ByteTexts(ByteTexts&&) noexcept = default;
  ByteTexts& operator=(ByteTexts&&) noexcept = default;

  std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t i) const { return {text + starts[i], starts[i + 1] - starts[i] - 1}; }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }
  const char* Text() const { return text; }
  std::span<const std::uint32_t> Starts() const { return starts; }

  // Item i, or every item, as its own UTF-16 string.
  std::u16string Wide(std::size_t i) const;
  std::vector<std::u16string> Texts() const;

  friend bool operator==(const ByteTexts& list, const std::vector<std::u16string>& texts);
  friend void PrintTo(const ByteTexts& list, std::ostream* out);

 private:
  std::unique_ptr<std::string> owned;  // the text, when the list owns it
  const char* text = nullptr;
  std::vector<std::uint32_t> starts;
};

// The UTF-16 form of a one-byte text: byte b is unit (signed char)b.
std::u16string WidenBytes(std::string_view bytes);

}  // namespace tarnwall
