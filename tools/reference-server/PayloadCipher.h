// The server side of the block-list payload: AES-256-CBC with PKCS#7 padding
// under a fresh random initialisation vector, the vector prepended, all of it
// base64 (standard alphabet, '=' padding, one line).
#pragma once

#include <string>
#include <string_view>

namespace tarnwall::refserver {

// Encrypts `plain` with the first 32 bytes of `key` (throws
// std::invalid_argument when the key is shorter). Throws std::runtime_error
// when the cipher fails.
std::string EncryptPayload(std::string_view plain, std::string_view key);

// Same, with a given 16-byte initialisation vector (tests).
std::string EncryptPayload(std::string_view plain, std::string_view key, std::string_view iv);

std::string Base64Encode(std::string_view bytes);

// A fresh payload key: 32 random characters of [A-Za-z0-9] (the key's bytes
// are the characters themselves).
std::string NewPayloadKey();

}  // namespace tarnwall::refserver
