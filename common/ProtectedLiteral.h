// Protected literals: texts that must not stand in the clear in the program
// file (server paths, member names, file names, log labels...).
//
//   const char* path = TW_LITERAL("/v1/example").Text();
//
// The build enciphers each literal with a 64-bit key of its own (consteval, so
// only the enciphered bytes E and the key K reach the object file). Each
// thread that uses a literal gets its own thread-local copy of E, deciphers it
// in place on the first Text() and wipes it with zeros when the thread ends.
//
// Contract of Text(): returns a pointer to the N bytes of the calling thread's
// copy, which hold the zero-terminated clear text; the pointer and the text
// stay valid until the thread ends. Never share the pointer across threads.
//
// Only plain string literals may be passed to TW_LITERAL (or a macro that
// expands to one): the literal scan test collects them from the sources.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "BuildSettings.h"

namespace tarnwall {
namespace literal_detail {

// constexpr, not consteval: clang 14 refuses a consteval call on a local of
// an enclosing consteval template. It is only ever evaluated inside MakeKey.
constexpr std::uint64_t Mix(std::uint64_t z) {
  // splitmix64 finaliser: spreads every input bit over the whole key.
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Key of one literal: the build seed (random per build tree), the source file,
// the line and a per-translation-unit counter. Every key byte is non-zero so no
// character of the text is ever stored unchanged.
template <std::size_t F>
consteval std::uint64_t MakeKey(const char (&file)[F], unsigned line, unsigned counter) {
  std::uint64_t h = 0xCBF29CE484222325ULL ^ TARNWALL_LITERAL_SEED;
  for (std::size_t i = 0; i < F; ++i) {
    h = (h ^ static_cast<unsigned char>(file[i])) * 0x100000001B3ULL;
  }
  std::uint64_t key = Mix(h ^ (static_cast<std::uint64_t>(line) << 32) ^ counter);
  for (unsigned b = 0; b < 8; ++b) {
    if (((key >> (8 * b)) & 0xFF) == 0) {
      key |= static_cast<std::uint64_t>(0x5A + b) << (8 * b);
    }
  }
  return key;
}

constexpr unsigned char KeyByte(std::uint64_t key, std::size_t j) {
  return static_cast<unsigned char>(key >> (8 * (j % 8)));
}

template <std::uint64_t K, std::size_t N>
consteval std::array<char, N> Encipher(const char (&plain)[N]) {
  std::array<char, N> e{};
  for (std::size_t j = 0; j < N; ++j) {
    e[j] = static_cast<char>(static_cast<unsigned char>(plain[j]) ^ KeyByte(K, j));
  }
  return e;
}

}  // namespace literal_detail

// One thread's copy of one literal. K is the literal's key, N its length with
// the terminating zero.
template <std::uint64_t K, std::size_t N>
class ProtectedLiteral {
 public:
  explicit ProtectedLiteral(const std::array<char, N>& enciphered) noexcept {
    for (std::size_t j = 0; j < N; ++j) data[j] = enciphered[j];
    this->enciphered = 1;
  }
  ProtectedLiteral(const ProtectedLiteral&) = delete;
  ProtectedLiteral& operator=(const ProtectedLiteral&) = delete;

  // Thread exit: the clear text must not outlive the thread in freed storage.
  ~ProtectedLiteral() {
    volatile char* p = data;
    for (std::size_t j = 0; j < N; ++j) p[j] = 0;
  }

  const char* Text() noexcept {
    if (enciphered != 0) Decipher();
    return data;
  }

  static constexpr std::size_t size() noexcept { return N - 1; }

 private:
  // Kept out of line, and the key read through a volatile, so that no
  // optimiser folds E and K back into the clear text at compile time.
  [[gnu::noinline]] void Decipher() noexcept {
    volatile std::uint64_t key = K;
    const std::uint64_t k = key;
    for (std::size_t j = 0; j < N; ++j) {
      data[j] = static_cast<char>(static_cast<unsigned char>(data[j]) ^ literal_detail::KeyByte(k, j));
    }
    enciphered = 0;
  }

  char data[N];
  unsigned char enciphered;
};

}  // namespace tarnwall

// Yields the calling thread's ProtectedLiteral for the string literal `str`.
#define TW_LITERAL(str)                                                                                   \
  ([]() -> auto& {                                                                                        \
    constexpr std::uint64_t twKey = ::tarnwall::literal_detail::MakeKey(__FILE__, __LINE__, __COUNTER__); \
    static constexpr auto twEnciphered = ::tarnwall::literal_detail::Encipher<twKey>(str);                \
    thread_local ::tarnwall::ProtectedLiteral<twKey, sizeof(str)> twCopy(twEnciphered);                   \
    return twCopy;                                                                                        \
  }())
