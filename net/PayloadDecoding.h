// Decoding of the block-list payload: base64 text of a 16-byte initialisation
// vector followed by AES-256-CBC ciphertext (PKCS#7 padding) of the block-list
// document, and the split of one of its comma-separated address lists
// (common/ByteTexts.h).
//
// All are stateless free functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "common/ByteTexts.h"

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

// Splits one list member of the block-list document at its commas, as the
// standard line reader with a comma for the line end: each item is the bytes
// up to the next comma or the end. Nothing is trimmed and there is no
// character-set decoding. "a,,b" gives a, "", b; a leading comma gives an
// empty first item; a trailing comma adds no empty last item; an empty text
// gives no items. Throws std::length_error for a text of 4 GiB or more (a
// reply is far smaller; see net/RequestLimits.h); cannot fail otherwise.
// The list refers to `text`, which must outlive it.
ByteTexts SplitAddressList(std::string_view text);
// The same, owning the text.
ByteTexts SplitAddressList(std::string&& text);
inline ByteTexts SplitAddressList(const char* text) { return SplitAddressList(std::string_view(text)); }

}  // namespace tarnwall
