#include "platform/Trust.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/OpenSsl.h"
#include "platform/linux/AppendedSignature.h"
#include "platform/linux/FdIo.h"
#include "platform/linux/PinnedFileImpl.h"

namespace tarnwall::platform {

namespace {

// Bytes [offset, end) of a descriptor, read by position so that nothing
// depends on the descriptor's file position. Streamed to the verifier: the
// content is never held in memory as a whole, and its size is a 64-bit
// count however large the file.
struct FileRange {
  int fd;
  std::uint64_t offset;
  std::uint64_t end;
  bool failed = false;  // a read failed or the file ended early
};

int ReadRange(BIO* bio, char* out, std::size_t size, std::size_t* done) {
  auto* range = static_cast<FileRange*>(BIO_get_data(bio));
  *done = 0;
  if (range->offset >= range->end || size == 0) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, range->end - range->offset));
  ssize_t n;
  do n = ::pread(range->fd, out, want, static_cast<off_t>(range->offset));
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    range->failed = true;  // shrank under us: not what was written
    return 0;
  }
  range->offset += static_cast<std::uint64_t>(n);
  *done = static_cast<std::size_t>(n);
  return 1;
}

long ControlRange(BIO* bio, int command, long, void*) {
  const auto* range = static_cast<const FileRange*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_EOF: return range->offset >= range->end ? 1 : 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int CreateRange(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* FileRangeMethod() {
  static BIO_METHOD* const method = [] {
    const int index = BIO_get_new_index();
    BIO_METHOD* m = index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "file range");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, ReadRange);
      BIO_meth_set_ctrl(m, ControlRange);
      BIO_meth_set_create(m, CreateRange);
    }
    return m;
  }();
  return method;
}

// The signer must hold one of the listed keys.
bool IsListedSigner(X509* cert, const std::vector<SignerKeyHash>& signers) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (length <= 0) return false;
  SignerKeyHash digest{};
  unsigned int digestSize = 0;
  const bool hashed =
      EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &digestSize, EVP_sha256(), nullptr) == 1 &&
      digestSize == digest.size();
  OPENSSL_free(der);
  return hashed && std::find(signers.begin(), signers.end(), digest) != signers.end();
}

// Every byte of the descriptor's file, read by position from 0 to its end.
std::optional<FileDigest> DigestOfHeldFile(int fd) {
  DigestContextPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::string buffer(256 * 1024, '\0');
  for (off_t offset = 0;;) {
    ssize_t n;
    do n = ::pread(fd, buffer.data(), buffer.size(), offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    offset += n;
  }
  FileDigest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  return digest;
}

// CRLs are honoured where the trust store holds them: a certificate that a
// CRL of its issuer lists is refused. Where the store holds no CRL for an
// issuer, the check goes on without one (most stores hold none, and a
// network fetch is no part of this check); a CRL past its next update still
// counts for what it lists, so a stale list never refuses by its dates.
int AllowMissingRevocationLists(int ok, X509_STORE_CTX* context) {
  if (ok != 0) return ok;
  switch (X509_STORE_CTX_get_error(context)) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID: return 1;
    default: return 0;
  }
}

// The release a signer info's signed attribute names; empty when it names
// none, or names it in any form but one UTF8String.
std::string SignedRelease(CMS_SignerInfo* info) {
  static ASN1_OBJECT* const oid = OBJ_txt2obj(kReleaseAttributeOid, 1);
  if (oid == nullptr) return {};
  const int index = CMS_signed_get_attr_by_OBJ(info, oid, -1);
  if (index < 0 || CMS_signed_get_attr_by_OBJ(info, oid, index) >= 0) return {};
  X509_ATTRIBUTE* attribute = CMS_signed_get_attr(info, index);
  if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) != 1) return {};
  const auto* text =
      static_cast<const ASN1_STRING*>(X509_ATTRIBUTE_get0_data(attribute, 0, V_ASN1_UTF8STRING, nullptr));
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

// The release every signer names: one text they all agree on, else empty.
std::string ReleaseOfSigners(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  const int count = infos ? sk_CMS_SignerInfo_num(infos) : 0;
  std::string release;
  for (int i = 0; i < count; ++i) {
    const std::string named = SignedRelease(sk_CMS_SignerInfo_value(infos, i));
    if (named.empty() || (i > 0 && named != release)) return {};
    release = named;
  }
  return release;
}

std::optional<SignedFile> Verify(int fd, const std::vector<SignerKeyHash>& signers) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kSignatureTrailerSize)) return std::nullopt;
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  std::string trailer(kSignatureTrailerSize, '\0');
  if (::pread(fd, trailer.data(), trailer.size(), static_cast<off_t>(fileSize - trailer.size())) !=
      static_cast<ssize_t>(trailer.size())) {
    return std::nullopt;
  }
  const auto layout = ReadSignatureTrailer(trailer, fileSize);
  if (!layout) return std::nullopt;
  std::string signature(layout->signatureSize, '\0');
  if (::pread(fd, signature.data(), signature.size(), static_cast<off_t>(layout->contentSize)) !=
      static_cast<ssize_t>(signature.size())) {
    return std::nullopt;
  }

  const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
  const unsigned char* cursor = der;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));  // at most 1 MiB
  if (!cms || cursor != der + signature.size()) return std::nullopt;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return std::nullopt;

  // Read per check, so that SSL_CERT_FILE / SSL_CERT_DIR set for a test or a
  // changed system store take effect without a restart.
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) return std::nullopt;
  // The e-mail purpose CMS picks by default would reject a code-signing
  // leaf; the chain is still checked (CA flags, validity, signatures) and
  // the signer's purpose is checked below.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  X509_STORE_set_verify_cb(store.get(), AllowMissingRevocationLists);

  const BIO_METHOD* method = FileRangeMethod();
  if (method == nullptr) return std::nullopt;
  FileRange range{fd, 0, layout->contentSize};
  BioPtr content(BIO_new(method));
  if (!content) return std::nullopt;
  BIO_set_data(content.get(), &range);
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) return std::nullopt;
  // Every content byte, and nothing else, went through the digest.
  if (range.failed || range.offset != range.end) return std::nullopt;

  STACK_OF(X509)* found = CMS_get0_signers(cms.get());
  const int count = found ? sk_X509_num(found) : 0;
  bool ok = count > 0;
  for (int i = 0; ok && i < count; ++i) {
    X509* signer = sk_X509_value(found, i);
    ok = IsCodeSigningCertificate(signer) && IsListedSigner(signer, signers);
  }
  sk_X509_free(found);
  if (!ok) return std::nullopt;
  const std::optional<FileDigest> digest = DigestOfHeldFile(fd);
  if (!digest) return std::nullopt;
  return SignedFile{ReleaseOfSigners(cms.get()), *digest};
}

}  // namespace

std::optional<SignedFile> CheckSignedByListedSigner(const PinnedFile& file, const std::vector<SignerKeyHash>& signers) {
  std::optional<SignedFile> trusted = Verify(file.Native().fd.Get(), signers);
  ERR_clear_error();  // the worker thread's queue must not carry our failures
  return trusted;
}

std::optional<FileDigest> DigestOfHeldFile(const PinnedFile& file) {
  std::optional<FileDigest> digest = DigestOfHeldFile(file.Native().fd.Get());
  ERR_clear_error();
  return digest;
}

}  // namespace tarnwall::platform
