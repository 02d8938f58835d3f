#include "net/PayloadDecoding.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "platform/OpenSsl.h"

namespace tarnwall {

namespace {

constexpr std::size_t kIvSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 16;
// OpenSSL counts in int; large inputs go through the cipher in slices of this
// many bytes (a multiple of the block size).
constexpr std::size_t kCipherSlice = std::size_t{1} << 30;

// Commas in `text`, eight bytes per step (a full list runs to tens of
// megabytes). In x = word ^ ",,,,,,,,", a byte is zero exactly where the word
// held a comma; the mask below has 0x80 in those bytes and nothing else (the
// low seven bits of a byte plus 0x7F set its top bit unless they are all zero,
// and never carry into the next byte).
std::size_t CountCommas(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    const std::uint64_t x = word ^ (kOnes * ',');
    const std::uint64_t zeroBytes = ~(((x & kLow7) + kLow7) | x | kLow7);
    // One per comma in each byte; the product sums them into the top byte.
    count += static_cast<std::size_t>((((zeroBytes >> 7) * kOnes) >> 56));
  }
  for (; i < text.size(); ++i) count += text[i] == ',' ? 1 : 0;
  return count;
}

}  // namespace

namespace {

// Decodes `text` into `out`, which has room for text.size() bytes, and
// returns the bytes written. `out` may be text.data() itself: the filter
// copies what it reads from the source into a buffer of its own before it
// decodes, and four text bytes give at most three, so every write lands
// before the first byte not yet read.
std::size_t Base64DecodeInto(std::string_view text, char* out) {
  if (text.empty()) return 0;
  // A memory BIO counts its length in int; nothing the server sends comes
  // close, so a larger text is treated as an error of the caller.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("base64 text too long");
  }
  platform::BioPtr source(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (source == nullptr) return 0;
  platform::BioPtr filter(BIO_new(BIO_f_base64()));
  if (filter == nullptr) return 0;
  BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
  // The chain's head owns both from here on.
  const platform::BioChainPtr chain(BIO_push(filter.release(), source.release()));

  // The text's length bounds the decoded length. One read may return less than
  // the filter holds (it decodes block by block), so read until it is drained.
  const std::size_t room = text.size();
  std::size_t used = 0;
  while (used < room) {
    const int want = static_cast<int>(std::min<std::size_t>(room - used, INT_MAX));
    const int got = BIO_read(chain.get(), out + used, want);
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  return used;
}

}  // namespace

std::string Base64Decode(std::string_view text) {
  std::string out(text.size(), '\0');
  out.resize(Base64DecodeInto(text, out.data()));
  return out;
}

void Base64DecodeInPlace(std::string& text) { text.resize(Base64DecodeInto(text, text.data())); }

bool DecryptPayloadInPlace(std::string& body, std::string_view key) {
  Base64DecodeInPlace(body);
  if (body.size() < kIvSize) throw std::length_error("string too long");
  if (key.size() < kKeySize) return false;
  const std::size_t cipherSize = body.size() - kIvSize;
  // What the cipher's own padding check refuses before it looks at a byte.
  if (cipherSize == 0 || cipherSize % kBlockSize != 0) return false;

  auto* data = reinterpret_cast<unsigned char*>(body.data());
  const platform::CipherContextPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         data) != 1) {
    return false;
  }
  // Without the library's padding the cipher holds nothing back, so every
  // slice is decrypted where it lies (the same pointer in and out is the
  // one overlap the library allows); the padding is checked below as the
  // library checks it.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  unsigned char* cipherText = data + kIvSize;
  for (std::size_t done = 0; done < cipherSize;) {
    const std::size_t slice = std::min(cipherSize - done, kCipherSlice);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), cipherText + done, &len, cipherText + done, static_cast<int>(slice)) != 1 ||
        static_cast<std::size_t>(len) != slice) {
      return false;
    }
    done += slice;
  }
  int finalLen = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), cipherText + cipherSize, &finalLen) != 1 || finalLen != 0) return false;

  // PKCS#7: the last byte says how many bytes of padding there are (1 to a
  // block), and each of them holds that number.
  const unsigned pad = cipherText[cipherSize - 1];
  if (pad == 0 || pad > kBlockSize) return false;
  for (std::size_t i = 1; i <= pad; ++i) {
    if (cipherText[cipherSize - i] != pad) return false;
  }
  const std::size_t plainSize = cipherSize - pad;
  std::memmove(data, cipherText, plainSize);
  body.resize(plainSize);
  return true;
}

bool DecryptPayload(std::string_view body, std::string_view key, std::string& output) {
  std::string work(body);
  if (!DecryptPayloadInPlace(work, key)) return false;
  output = std::move(work);
  return true;
}

namespace {

// Where each item of `text` begins, and one past the end.
std::vector<std::uint32_t> ItemStarts(std::string_view text) {
  std::vector<std::uint32_t> starts;
  if (text.empty()) return starts;
  // One past the end stands for the last item's comma.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("address list too long");
  starts.reserve(CountCommas(text) + 2);
  // A comma is the same byte before and after widening, so the items are cut
  // from the bytes as they are.
  std::size_t start = 0;
  while (start < text.size()) {
    starts.push_back(static_cast<std::uint32_t>(start));
    const void* comma = std::memchr(text.data() + start, ',', text.size() - start);
    start = comma != nullptr ? static_cast<std::size_t>(static_cast<const char*>(comma) - text.data()) + 1
                             : text.size() + 1;
  }
  starts.push_back(static_cast<std::uint32_t>(start));
  return starts;
}

}  // namespace

ByteTexts SplitAddressList(std::string_view text) { return ByteTexts(text.data(), ItemStarts(text)); }

ByteTexts SplitAddressList(std::string&& text) {
  std::vector<std::uint32_t> starts = ItemStarts(text);
  return ByteTexts(std::move(text), std::move(starts));
}

}  // namespace tarnwall
