// Executable path, version numbers and the host query text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwall {

// Full path of the running program; empty when the system cannot tell it.
// Paths of any length are returned whole.
std::u16string ExecutablePath();

// Splits a dotted version ("2.1.14") into its numbers. Each piece converts
// like std::stoi in base 10 (leading white space skipped, a sign allowed,
// anything after the digits ignored). Raises std::invalid_argument("invalid
// stoi argument") for a piece without digits and std::out_of_range("stoi
// argument out of range") for a number outside 32 bits.
std::vector<std::int32_t> SplitVersion(std::string_view text);

// Version order: element by element as signed numbers; on an equal start the
// longer list is the greater.
std::strong_ordering CompareVersions(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b);

// "&name=<computer name>&version=<version>"; without the name part when the
// computer name cannot be read. Values are inserted byte for byte.
std::string HostQuerySuffix(std::string_view version);
std::string HostQuerySuffix(std::string_view version, const std::optional<std::string>& computerName);

}  // namespace tarnwall
