// Decoding of the block-list payload: base64 text of a 16-byte initialisation
// vector followed by AES-256-CBC ciphertext (PKCS#7 padding) of the block-list
// document, and the split of one of its comma-separated address lists.
//
// All are stateless free functions; any thread may call them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwall {

// Standard base64 (A-Z a-z 0-9 + /, '=' padding), read as one line without
// line breaks. Never reports an error: text that is not clean base64 yields the
// bytes decoded before the fault, possibly none. Input of any size decodes
// whole (the filter is read until it is drained).
std::string Base64Decode(std::string_view text);

// The same, decoded where the text lies: `text` becomes the bytes (no second
// buffer of the text's size).
void Base64DecodeInPlace(std::string& text);

// Decodes `body` and decrypts it with the first 32 bytes of `key`.
// Returns true with the plaintext (padding removed) in `output`, or false with
// `output` untouched: a key shorter than 32 bytes (never read past its end), a
// wrong key, damaged data, an empty ciphertext or one whose length is no
// multiple of 16.
// Throws std::length_error("string too long") when fewer than 16 bytes decode,
// that is when the payload cannot even hold its initialisation vector.
bool DecryptPayload(std::string_view body, std::string_view key, std::string& output);
// The same where the body lies: the body's buffer becomes the plain text, so
// a large list never needs a second buffer of its size. True with `body`
// the plain text; false (the same cases as above) with `body` left holding
// bytes of no use. Throws as above.
bool DecryptPayloadInPlace(std::string& body, std::string_view key);

// One item of a split list: its bytes in the list's text. As an address text
// each byte is one UTF-16 unit, sign-extended (0xE9 -> 0xFFE9).
struct AddressItem {
  std::string_view bytes;

  std::u16string Wide() const;
  friend bool operator==(AddressItem item, std::u16string_view text);
  friend void PrintTo(AddressItem item, std::ostream* out);
};

// The items of one list member, by where each begins in its text: a million
// addresses are one array of 4-byte offsets, not a million strings (nor a
// million 16-byte views). A list made from a text the caller keeps refers to
// it; a list made from a moved-in string owns it.
class AddressList {
 public:
  AddressList() = default;
  AddressList(AddressList&&) noexcept = default;
  AddressList& operator=(AddressList&&) noexcept = default;

  std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  bool empty() const { return starts.empty(); }
  AddressItem operator[](std::size_t i) const { return {Item(i)}; }
  AddressItem front() const { return (*this)[0]; }
  AddressItem back() const { return (*this)[size() - 1]; }
  // The text the items lie in, and where each begins: item i is the bytes
  // from Starts()[i] up to the byte before Starts()[i + 1] (its comma, or
  // the end of the text). Starts() holds one entry more than there are
  // items; both are empty for an empty list. For the filter engine's
  // byte-form lists.
  const char* Text() const { return text; }
  std::span<const std::uint32_t> Starts() const { return starts; }
  // Every item as its own UTF-16 string.
  std::vector<std::u16string> Texts() const;
  operator std::vector<std::u16string>() const { return Texts(); }

  friend bool operator==(const AddressList& list, const std::vector<std::u16string>& texts);
  friend void PrintTo(const AddressList& list, std::ostream* out);

 private:
  friend AddressList SplitAddressList(std::string_view text);
  friend AddressList SplitAddressList(std::string&& text);

  std::string_view Item(std::size_t i) const { return {text + starts[i], starts[i + 1] - starts[i] - 1}; }

  std::unique_ptr<std::string> owned;  // the text, when the list owns it
  const char* text = nullptr;
  std::vector<std::uint32_t> starts;
};

// Splits one list member of the block-list document at its commas, as the
// standard line reader with a comma for the line end: each item is the bytes
// up to the next comma or the end. Nothing is trimmed and there is no
// character-set decoding. "a,,b" gives a, "", b; a leading comma gives an
// empty first item; a trailing comma adds no empty last item; an empty text
// gives no items. Throws std::length_error for a text of 4 GiB or more (a
// reply is far smaller; see net/RequestLimits.h); cannot fail otherwise.
// The list refers to `text`, which must outlive it.
AddressList SplitAddressList(std::string_view text);
// The same, owning the text.
AddressList SplitAddressList(std::string&& text);
inline AddressList SplitAddressList(const char* text) { return SplitAddressList(std::string_view(text)); }

}  // namespace tarnwall
