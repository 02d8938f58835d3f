// Parsing of the decrypted block-list document.
//
// The document is one JSON object whose list members are strings of many
// megabytes; the general JSON parser spends most of a full synchronisation
// lexing them byte by byte. This parser recognises the shape the server sends
// and builds the value directly, and hands everything else to the general
// parser.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace tarnwall {

// Parses `text` as JSON. The result, and any exception (its type, id and
// message), is exactly what nlohmann::json::parse(text) gives.
//
// Fast path: a top-level object whose keys and string values hold only ASCII
// bytes from 0x20 up and no escape, and whose other values are integers that
// fit 64 bits, true, false or null; JSON white space anywhere between tokens.
// Duplicate keys keep the last value, as the general parser does. Any other
// text (escapes, other bytes, fractions or exponents, bigger integers,
// nesting, a byte-order mark, any syntax error) is parsed by
// nlohmann::json::parse from the start, so its errors are the library's own.
nlohmann::json ParseBlockListDocument(std::string_view text);

// The fast path alone: the value when `text` has the common shape above,
// otherwise nothing. Whatever it returns equals what the general parser
// gives, so ParseBlockListDocument is this or nlohmann::json::parse.
std::optional<nlohmann::json> ParseCommonDocumentShape(std::string_view text);

}  // namespace tarnwall
