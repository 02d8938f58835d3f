// The address texts both systems' parsers are held to (inet_pton in the
// Linux tests, InetPtonW in the Windows check under Wine): whole texts only,
// network byte order out.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarnwall::test {

struct AddressTextRow {
  const char* name;
  std::string_view text;
  bool v4;
  bool v6;
  std::array<std::uint8_t, 16> bytes;  // the address, when it is one
};

constexpr AddressTextRow V4Row(const char* name, std::string_view text, std::array<std::uint8_t, 16> bytes) {
  return {name, text, true, false, bytes};
}
constexpr AddressTextRow V6Row(const char* name, std::string_view text, std::array<std::uint8_t, 16> bytes) {
  return {name, text, false, true, bytes};
}
// An IPv6 text that carries the IPv4 address a.b.c.d in ::ffff:0:0/96.
constexpr AddressTextRow MappedRow(const char* name, std::string_view text, std::array<std::uint8_t, 4> v4) {
  return V6Row(name, text, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]});
}
constexpr AddressTextRow NoAddressRow(const char* name, std::string_view text) {
  return {name, text, false, false, {}};
}

inline constexpr std::array kAddressTextRows{
    V4Row("v4", "203.0.113.7", {203, 0, 113, 7}),
    V4Row("v4Edges", "255.255.255.255", {255, 255, 255, 255}),
    V4Row("v4Zero", "0.0.0.0", {}),
    V6Row("v6", "2001:db8::1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
    V6Row("v6Upper", "2001:DB8::1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
    MappedRow("v6Mapped", "::ffff:192.0.2.1", {192, 0, 2, 1}),
    V6Row("v6Longest", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
          {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
    // 41 to 45 characters: the longest texts, which only the forms with a
    // dotted quad reach; a text buffer one short would cut them.
    MappedRow("v6Chars41", "0000:0000:0000:0000:0000:ffff:192.0.2.100", {192, 0, 2, 100}),
    MappedRow("v6Chars42", "0000:0000:0000:0000:0000:ffff:192.0.20.100", {192, 0, 20, 100}),
    MappedRow("v6Chars43", "0000:0000:0000:0000:0000:ffff:192.168.2.100", {192, 168, 2, 100}),
    MappedRow("v6Chars44", "0000:0000:0000:0000:0000:ffff:192.168.20.100", {192, 168, 20, 100}),
    V6Row("v6Chars45", "2001:0db8:0000:0000:0000:0000:255.255.255.254",
          {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 254}),
    NoAddressRow("v6Chars45Plus1", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555"),
    NoAddressRow("v6Chars45TrailingSpace", "0000:0000:0000:0000:0000:ffff:255.255.255.254 "),
    NoAddressRow("v6Chars42NotAnAddress", "0000:0000:0000:0000:0000:ffff:192.0.2.1000"),
    NoAddressRow("empty", ""),
    NoAddressRow("prefix", "198.51.100.0/24"),
    NoAddressRow("v6Prefix", "2001:db8::/32"),
    NoAddressRow("leadingSpace", " 192.0.2.1"),
    NoAddressRow("trailingCr", "192.0.2.1\r"),
    NoAddressRow("threeParts", "192.0.2"),
    NoAddressRow("partTooLarge", "192.0.2.256"),
    NoAddressRow("hostName", "host.example"),
    NoAddressRow("scope", "fe80::1%1"),
    // The parsers read up to a NUL: the text before one must not pass.
    NoAddressRow("innerNul", std::string_view("192.0.2.1\0", 10)),
    NoAddressRow("innerNulV6", std::string_view("2001:db8::1\0"
                                                "1",
                                                13)),
    // Bytes above 0x7F: a fullwidth digit in UTF-8, a Latin-1 superscript
    // two (a digit to some wide-character classifiers), a lone continuation.
    NoAddressRow("fullwidthDigitUtf8", "192.0.2.\xEF\xBC\x91"),
    NoAddressRow("superscriptTwoLatin1", "192.0.2.\xB2"),
    NoAddressRow("continuationByte", "2001:db8::\x81"),
    NoAddressRow("longText",
                 "1111111111111111111111111111111111111111111111111111111111111111111111111111111111111111"
                 "111111111111"),
};

}  // namespace tarnwall::test
