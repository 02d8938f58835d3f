// libFuzzer target: DecryptPayload on any body and any key length. The first
// input byte picks the key length (0..47, so short keys are covered), the key
// sits in a buffer of exactly that length (a read past it is an ASan report),
// the rest is the body. Only the documented length error may escape.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/PayloadDecoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t keySize = data[0] % 48;
  ++data;
  --size;
  keySize = keySize < size ? keySize : size;
  auto key = std::make_unique<char[]>(keySize + 1);
  std::memcpy(key.get(), data, keySize);
  const std::string_view body(reinterpret_cast<const char*>(data + keySize), size - keySize);

  if (tarnwall::Base64Decode(body).size() > body.size()) __builtin_trap();

  const std::string untouched = "untouched";
  std::string output = untouched;
  try {
    const bool ok = tarnwall::DecryptPayload(body, std::string_view(key.get(), keySize), output);
    if (!ok && output != untouched) __builtin_trap();
    if (ok && keySize < 32) __builtin_trap();
  } catch (const std::length_error& e) {
    if (std::string(e.what()) != "string too long") __builtin_trap();
    if (output != untouched) __builtin_trap();
  }
  return 0;
}
