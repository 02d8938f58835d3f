/*
 * Encrypts payloads with OpenSSL and draws the random keys and vectors for them. The two-argument
 * EncryptPayload draws a vector and hands over to the three-argument one, which builds vector and
 * ciphertext in one buffer and passes it to Base64Encode. A failed cipher or random call throws,
 * so no partly encrypted text is returned.
 */
#include "tools/reference-server/PayloadCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace tarnwall::refserver {

std::string Base64Encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes need 4 * ((4 + 2) / 3) = 8.
  // Only the last slice may be an incomplete group, or padding would land in the middle of the
  // text.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock counts in int; feed it whole groups of three bytes.
  constexpr std::size_t kSlice = 3 * (std::size_t{1} << 28);
  std::size_t in = 0, written = 0;
  while (in < bytes.size()) {
    const std::size_t n = std::min(bytes.size() - in, kSlice);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                                        static_cast<int>(n)));
    in += n;
  }
  out.resize(written);
  return out;
}

std::string EncryptPayload(std::string_view plain, std::string_view key, std::string_view iv) {
  if (key.size() < 32) throw std::invalid_argument("payload key shorter than 32 bytes");
  if (iv.size() != 16) throw std::invalid_argument("initialisation vector must be 16 bytes");
  // OpenSSL takes lengths as int. The 32 bytes held back cover the vector and the longest padding.
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - 32) throw std::length_error("payload too long");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  std::string raw(iv);
  // Room for vector, text and up to one block of padding. A 20-byte text reserves 52 bytes,
  // encrypts to 32, and the later resize cuts the buffer to 48.
  raw.resize(16 + plain.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(raw.data()) + 16;
  int len = 0, finalLen = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &finalLen) != 1) {
    throw std::runtime_error("AES-256-CBC encryption failed");
  }
  raw.resize(16 + static_cast<std::size_t>(len) + static_cast<std::size_t>(finalLen));
  return Base64Encode(raw);
}

std::string EncryptPayload(std::string_view plain, std::string_view key) {
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error("RAND_bytes failed");
  return EncryptPayload(plain, key, std::string_view(reinterpret_cast<const char*>(iv), sizeof iv));
}

std::string NewPayloadKey() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key(32, '\0');
  for (auto& c : key) {
    unsigned char r = 0;
    // Rejection sampling keeps the 62 characters equally likely.
    do {
      if (RAND_bytes(&r, 1) != 1) throw std::runtime_error("RAND_bytes failed");
    } while (r >= 248);
    // 248 is 4 * 62, so each character has four byte values. Accepting 248 to 255 as well would
    // favour A to H.
    c = kAlphabet[r % 62];
  }
  return key;
}

}  // namespace tarnwall::refserver
