// Certificates for the installer signature tests, made with the openssl
// command line in a temporary directory that is removed with the fixture:
//
//   trusted CA      -> code-signing leaf            (CodeSigner)
//                   -> leaf for e-mail, not code    (WrongUsageSigner)
//   untrusted CA    -> code-signing leaf            (UntrustedSigner)
//
// TrustStore() is a PEM file holding only the trusted CA: point SSL_CERT_FILE
// at it (UseAsDefaultTrustStore) and the system trust check trusts exactly
// that CA. Signing goes through the tarnwall-sign tool named by the
// environment variable TARNWALL_SIGN_TOOL.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwall::testing {

enum class Signer { CodeSigner, WrongUsageSigner, UntrustedSigner };

class CodeSigningFixture {
 public:
  // Makes the directory and every certificate; raises std::runtime_error
  // with the failing command when openssl is missing or fails.
  CodeSigningFixture();
  ~CodeSigningFixture();
  CodeSigningFixture(const CodeSigningFixture&) = delete;
  CodeSigningFixture& operator=(const CodeSigningFixture&) = delete;

  const std::filesystem::path& Directory() const { return dir; }
  std::filesystem::path TrustStore() const { return dir / "trusted-ca.pem"; }

  // Sets SSL_CERT_FILE to TrustStore() and SSL_CERT_DIR to an empty
  // directory for the rest of the process.
  void UseAsDefaultTrustStore() const;

  // Signs `in` into `out` with the signer's certificate and key; raises
  // std::runtime_error when the tool fails.
  void Sign(const std::filesystem::path& in, const std::filesystem::path& out, Signer signer) const;

  // The signed bytes of `content`.
  std::string SignedBytes(const std::string& content, Signer signer) const;

 private:
  std::filesystem::path dir;
};

// Runs a shell command; raises std::runtime_error naming it when it fails.
void RunChecked(const std::string& command);

// Quotes a text for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace tarnwall::testing
