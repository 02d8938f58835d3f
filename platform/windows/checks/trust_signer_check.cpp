// The installer trust check on Windows with real Authenticode signatures:
// the Linux suite signs copies of this program (osslsigncode) with
// certificates of a test CA and runs it under Wine.
//
//   trust_signer_check.exe add-root <ca.der> | remove-root <ca.der>
//       adds the test CA to the current user's ROOT store, or takes it out
//   trust_signer_check.exe verify <file> <signer key>[,<signer key>...]
//       prints "trusted" (exit 0) or "untrusted" (exit 1): the system trust
//       check, trusting exactly the given signer identities
// Exit status 2 on bad usage or a failed set-up step.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Files.h"
#include "platform/Trust.h"

namespace {

using namespace tarnwall::platform;

int ChangeRoot(const std::filesystem::path& der, bool add) {
  std::ifstream in(der, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return 2;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return 2;
  PCCERT_CONTEXT cert = nullptr;
  BOOL done = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE*>(bytes.data()),
                                                 static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 add ? nullptr : &cert);
  if (done && !add) done = ::CertDeleteCertificateFromStore(cert);  // frees the context
  ::CertCloseStore(store, 0);
  return done ? 0 : 2;
}

int Verify(const std::filesystem::path& file, const std::string& keys) {
  const auto signers = ParseSignerKeys(keys);
  if (!signers) return 2;
  Result error = kSuccess;
  auto held = PinnedFile::Open(file, error);
  if (!held) {
    std::printf("cannot hold the file: %lu\n", static_cast<unsigned long>(error));
    return 2;
  }
  const bool trusted = MakeSystemTrustCheck(*signers)->IsTrusted(*held);
  std::printf("%s\n", trusted ? "trusted" : "untrusted");
  return trusted ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"add-root" && argc == 3) return ChangeRoot(argv[2], true);
  if (mode == L"remove-root" && argc == 3) return ChangeRoot(argv[2], false);
  if (mode == L"verify" && argc == 4) return Verify(argv[2], std::filesystem::path(argv[3]).string());
  std::printf("usage: trust_signer_check add-root|remove-root <ca.der> | verify <file> <signer keys>\n");
  return 2;
}
