// Certificates for the installer signature tests, made with the openssl
// command line in a temporary directory that is removed with the fixture:
//
//   trusted CA      -> code-signing leaf            (CodeSigner, the vendor)
//                   -> a second code-signing leaf   (SecondCodeSigner)
//                   -> leaf for e-mail, not code    (WrongUsageSigner)
//                   -> code signing, but a key usage without digitalSignature
//                                                   (NoDigitalSignatureSigner)
//                   -> no extended key usage at all (NoExtendedUsageSigner)
//   untrusted CA    -> code-signing leaf            (UntrustedSigner)
//
// TrustStore() is a PEM file holding only the trusted CA: point SSL_CERT_FILE
// at it (UseAsDefaultTrustStore) and the system trust check trusts exactly
// that CA. VendorKeys() is the signing identity of CodeSigner alone, the
// list a check made for the tests trusts. Signing with a code signer goes
// through the tarnwall-sign tool named by the environment variable
// TARNWALL_SIGN_TOOL; the tool refuses the others, whose files the openssl
// command line makes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Trust.h"
#include "tests/support/TempDir.h"

namespace tarnwall::test {

enum class Signer {
  CodeSigner,
  SecondCodeSigner,
  WrongUsageSigner,
  UntrustedSigner,
  NoDigitalSignatureSigner,
  NoExtendedUsageSigner
};

class CodeSigningFixture {
 public:
  // Makes the directory and every certificate; raises std::runtime_error
  // with the failing command when openssl is missing or fails.
  CodeSigningFixture();
  CodeSigningFixture(const CodeSigningFixture&) = delete;
  CodeSigningFixture& operator=(const CodeSigningFixture&) = delete;

  const std::filesystem::path& Directory() const { return dir.Path(); }
  std::filesystem::path TrustStore() const { return dir / "trusted-ca.pem"; }

  // Sets SSL_CERT_FILE to TrustStore() and SSL_CERT_DIR to an empty
  // directory for the rest of the process.
  void UseAsDefaultTrustStore() const;

  // Signs `in` into `out` with the signer's certificate and key, for the
  // release `release` (none when empty); raises std::runtime_error when the
  // tool fails.
  void Sign(const std::filesystem::path& in, const std::filesystem::path& out, Signer signer,
            const std::string& release = {}) const;

  // Signs `in` into `out` with one CMS signature that carries a signer info
  // for each of `signers`, without the signing tool.
  void SignDirectly(const std::filesystem::path& in, const std::filesystem::path& out,
                    const std::vector<Signer>& signers) const;

  // A revocation list (PEM) of the trusted CA that lists `revoked`; with
  // `stale` its next update lies in the past. Made with `openssl ca` in a
  // directory of its own; returns its path.
  std::filesystem::path RevocationList(const std::vector<Signer>& revoked, bool stale) const;

  // Sets SSL_CERT_FILE to a store holding the trusted CA and the
  // revocation list `crl` (UseAsDefaultTrustStore undoes it).
  void UseTrustStoreWith(const std::filesystem::path& crl) const;

  // The signed bytes of `content` (for `release` as in Sign).
  std::string SignedBytes(const std::string& content, Signer signer, const std::string& release = {}) const;

  // The signer's identity (SHA-256 of its certificate's public key info),
  // worked out by the openssl command line, independently of the check.
  platform::SignerKeyHash SignerKey(Signer signer) const;
  // {SignerKey(CodeSigner)}.
  std::vector<platform::SignerKeyHash> VendorKeys() const { return {SignerKey(Signer::CodeSigner)}; }
  // The system trust check, trusting VendorKeys().
  std::unique_ptr<platform::TrustCheck> VendorTrustCheck() const {
    return platform::MakeSystemTrustCheck(VendorKeys());
  }

 private:
  static std::string FileStem(Signer signer);
  static bool IsCodeSigner(Signer signer);
  test::TempDir dir{"tarnwall-signing"};
};

// Runs a shell command; raises std::runtime_error naming it when it fails.
void RunChecked(const std::string& command);

// Quotes a text for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace tarnwall::test
