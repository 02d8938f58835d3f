// SplitVersion against its own contract: every piece converts exactly as
// std::stoi does (value or error kind), errors carry the fixed messages, the
// numbers written back as a dotted text split to the same list, and the
// version order is reflexive.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/HostHelpers.h"

namespace {

enum class Kind { Value, Invalid, Range };

struct Expected {
  Kind kind = Kind::Value;
  std::vector<std::int32_t> numbers;
};

// The reference: std::stoi on each dot-separated piece.
Expected Reference(std::string_view text) {
  Expected e;
  std::size_t position = 0;
  for (;;) {
    const std::size_t dot = text.find('.', position);
    const std::string piece(
        text.substr(position, dot == std::string_view::npos ? std::string_view::npos : dot - position));
    try {
      e.numbers.push_back(std::stoi(piece));
    } catch (const std::invalid_argument&) {
      e.kind = Kind::Invalid;
      return e;
    } catch (const std::out_of_range&) {
      e.kind = Kind::Range;
      return e;
    }
    if (dot == std::string_view::npos) return e;
    position = dot + 1;
  }
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "split_version_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Expected expected = Reference(text);
  std::vector<std::int32_t> numbers;
  try {
    numbers = tarnwall::SplitVersion(text);
  } catch (const std::invalid_argument& e) {
    if (std::strcmp(e.what(), "invalid stoi argument") != 0) Fail("wrong invalid-argument message");
    if (expected.kind != Kind::Invalid) Fail("invalid argument where std::stoi disagrees");
    return 0;
  } catch (const std::out_of_range& e) {
    if (std::strcmp(e.what(), "stoi argument out of range") != 0) Fail("wrong out-of-range message");
    if (expected.kind != Kind::Range) Fail("out of range where std::stoi disagrees");
    return 0;
  }
  if (expected.kind != Kind::Value) Fail("no error where std::stoi raises");
  if (numbers != expected.numbers) Fail("numbers differ from std::stoi");

  std::string again;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) again += '.';
    again += std::to_string(numbers[i]);
  }
  if (tarnwall::SplitVersion(again) != numbers) Fail("written-back text splits differently");
  if (tarnwall::CompareVersions(numbers, numbers) != 0) Fail("a version is not equal to itself");
  return 0;
}
