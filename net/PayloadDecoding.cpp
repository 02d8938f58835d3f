#include "net/PayloadDecoding.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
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

std::string Base64Decode(std::string_view text) {
  if (text.empty()) return {};
  // A memory BIO counts its length in int; nothing the server sends comes
  // close, so a larger text is treated as an error of the caller.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("base64 text too long");
  }
  platform::BioPtr source(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (source == nullptr) return {};
  platform::BioPtr filter(BIO_new(BIO_f_base64()));
  if (filter == nullptr) return {};
  BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
  // The chain's head owns both from here on.
  const platform::BioChainPtr chain(BIO_push(filter.release(), source.release()));

  // The text's length bounds the decoded length. One read may return less than
  // the filter holds (it decodes block by block), so read until it is drained.
  std::string out(text.size(), '\0');
  std::size_t used = 0;
  while (used < out.size()) {
    const int want = static_cast<int>(std::min<std::size_t>(out.size() - used, INT_MAX));
    const int got = BIO_read(chain.get(), out.data() + used, want);
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
  return out;
}

bool DecryptPayload(std::string_view body, std::string_view key, std::string& output) {
  const std::string decoded = Base64Decode(body);
  if (decoded.size() < kIvSize) throw std::length_error("string too long");
  if (key.size() < kKeySize) return false;

  const auto* iv = reinterpret_cast<const unsigned char*>(decoded.data());
  const auto* cipherText = iv + kIvSize;
  const std::size_t cipherSize = decoded.size() - kIvSize;

  const platform::CipherContextPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv) != 1) {
    return false;
  }

  // Decryption holds back the last block until the finish call, so the plain
  // text never exceeds the cipher text; one block of slack is what the
  // library's contract asks for.
  std::string plain(cipherSize + kBlockSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::size_t written = 0;
  for (std::size_t done = 0; done < cipherSize;) {
    const std::size_t slice = std::min(cipherSize - done, kCipherSlice);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + written, &len, cipherText + done,
                          static_cast<int>(slice)) != 1) {
      return false;
    }
    written += static_cast<std::size_t>(len);
    done += slice;
  }
  int finalLen = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + written, &finalLen) != 1) return false;
  written += static_cast<std::size_t>(finalLen);

  plain.resize(written);
  output = std::move(plain);
  return true;
}

std::u16string AddressItem::Wide() const {
  // Through signed char: the sign extension whatever the signedness of char.
  std::u16string wide(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    wide[i] = static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(bytes[i])));
  }
  return wide;
}

bool operator==(AddressItem item, std::u16string_view text) {
  if (item.bytes.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(item.bytes[i]))) != text[i]) {
      return false;
    }
  }
  return true;
}

void PrintTo(AddressItem item, std::ostream* out) {
  *out << '"';
  for (const char c : item.bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      *out << c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      *out << "\\x" << kHex[byte >> 4] << kHex[byte & 15];
    }
  }
  *out << '"';
}

std::vector<std::u16string> AddressList::Texts() const {
  std::vector<std::u16string> texts;
  texts.reserve(items.size());
  for (const std::string_view item : items) texts.push_back(AddressItem{item}.Wide());
  return texts;
}

bool operator==(const AddressList& list, const std::vector<std::u16string>& texts) {
  if (list.size() != texts.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!(list[i] == texts[i])) return false;
  }
  return true;
}

void PrintTo(const AddressList& list, std::ostream* out) {
  *out << '{';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) *out << ", ";
    if (i == 32) {
      *out << "... " << list.size() - i << " more";
      break;
    }
    PrintTo(list[i], out);
  }
  *out << '}';
}

AddressList SplitAddressList(std::string_view text) {
  AddressList list;
  if (text.empty()) return list;
  list.items.reserve(CountCommas(text) + 1);
  // A comma is the same byte before and after widening, so the items are cut
  // from the bytes as they are.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    list.items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return list;
}

AddressList SplitAddressList(std::string&& text) {
  auto owned = std::make_unique<std::string>(std::move(text));
  AddressList list = SplitAddressList(std::string_view(*owned));
  list.owned = std::move(owned);  // the heap text does not move with the list
  return list;
}

}  // namespace tarnwall
