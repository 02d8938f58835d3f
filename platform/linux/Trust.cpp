#include "platform/Trust.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/AppendedSignature.h"
#include "platform/linux/OpenSslPtr.h"
#include "platform/linux/PinnedFileImpl.h"

namespace tarnwall::platform {

namespace {

using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free>;

// Reads through the held descriptor by offset, so that nothing depends on
// the name or on the descriptor's file position.
bool ReadWhole(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // shrank under us: not what was written
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The signer must be meant for code: an extended key usage that names code
// signing, and a key usage (when present) that allows signatures.
bool IsCodeSigner(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN)) return false;
  return (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

bool Verify(std::string_view file) {
  const auto parts = SplitAppendedSignature(file);
  if (!parts) return false;

  const auto* der = reinterpret_cast<const unsigned char*>(parts->signature.data());
  const unsigned char* cursor = der;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(parts->signature.size())));
  if (!cms || cursor != der + parts->signature.size()) return false;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return false;

  // Read per check, so that SSL_CERT_FILE / SSL_CERT_DIR set for a test or a
  // changed system store take effect without a restart.
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) return false;
  // The e-mail purpose CMS picks by default would reject a code-signing
  // leaf; the chain is still checked (CA flags, validity, signatures) and
  // the signer's purpose is checked below.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

  BioPtr content(BIO_new_mem_buf(parts->content.data(), static_cast<int>(parts->content.size())));
  if (!content) return false;
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) return false;

  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  const int count = signers ? sk_X509_num(signers) : 0;
  bool ok = count > 0;
  for (int i = 0; ok && i < count; ++i) ok = IsCodeSigner(sk_X509_value(signers, i));
  sk_X509_free(signers);
  return ok;
}

class AppendedSignatureTrustCheck final : public TrustCheck {
 public:
  bool IsTrusted(const PinnedFile& file) override {
    std::string bytes;
    const bool trusted = ReadWhole(file.Native().fd, bytes) && Verify(bytes);
    ERR_clear_error();  // the worker thread's queue must not carry our failures
    return trusted;
  }
};

}  // namespace

std::unique_ptr<TrustCheck> MakeSystemTrustCheck() { return std::make_unique<AppendedSignatureTrustCheck>(); }

}  // namespace tarnwall::platform
