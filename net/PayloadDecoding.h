// Decoding of the block-list payload: base64 text of a 16-byte initialisation
// vector followed by AES-256-CBC ciphertext (PKCS#7 padding) of the block-list
// document, and the split of one of its comma-separated address lists.
//
// All three are stateless free functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwall {

// Standard base64 (A-Z a-z 0-9 + /, '=' padding), read as one line without
// line breaks. Never reports an error: text that is not clean base64 yields the
// bytes decoded before the fault, possibly none. Input of any size decodes
// whole (the filter is read until it is drained).
std::string Base64Decode(std::string_view text);

// Decodes `body` and decrypts it with the first 32 bytes of `key`.
// Returns true with the plaintext (padding removed) in `output`, or false with
// `output` untouched: a key shorter than 32 bytes (never read past its end), a
// wrong key, damaged data, an empty ciphertext or one whose length is no
// multiple of 16.
// Throws std::length_error("string too long") when fewer than 16 bytes decode,
// that is when the payload cannot even hold its initialisation vector.
bool DecryptPayload(std::string_view body, std::string_view key, std::string& output);

// Splits one list member of the block-list document at its commas.
// Each byte becomes one UTF-16 unit, sign-extended (0xE9 -> 0xFFE9); there is
// no character-set decoding and nothing is trimmed. "a,,b" gives a, "", b; a
// leading comma gives an empty first item; a trailing comma adds no empty last
// item; an empty text gives no items. Cannot fail.
std::vector<std::u16string> SplitAddressList(std::string_view text);

}  // namespace tarnwall
