// Trust check of a downloaded program file: is it signed, and signed by the
// vendor?
//
// Windows: WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2 on the file's
// path (Authenticode, no UI, no revocation check, the SAFER flag); when that
// passes, the signer's leaf certificate is taken from the verification state
// and its key compared with the vendor's; then the call that closes the
// verification state.
// Linux: the appended signature block of platform/linux/AppendedSignature.h: a
// detached CMS signature over every byte before it, whose signer chains to the
// default trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured), carries the
// code-signing extended key usage and holds one of the vendor's keys.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Files.h"

namespace tarnwall::platform {

// A signing identity: the SHA-256 of the DER of a signer certificate's
// SubjectPublicKeyInfo. It names the key, not the certificate, so a
// certificate renewed for the same key stays trusted, and a second key is
// trusted only once it is listed (which is how a key is rolled over).
using SignerKeyHash = std::array<std::uint8_t, 32>;

// Parses a list of identities: 64 hex digits each (either case), separated
// by commas, semicolons or white space. Nullopt for anything else, and for
// a list with no identity in it.
std::optional<std::vector<SignerKeyHash>> ParseSignerKeys(std::string_view text);

class TrustCheck {
 public:
  virtual ~TrustCheck() = default;

  // True only for a file whose signature is present, intact, made by a
  // trusted code signer and by one of the check's identities. Every failure
  // (unreadable file, no signature, a bad one, an untrusted, unsuitable or
  // unlisted signer) is false; nothing is raised.
  virtual bool IsTrusted(const PinnedFile& file) = 0;
};

// The system's check, trusting the given identities and no others: the
// caller hands over the vendor's list (the product takes it from its build
// settings; tests sign with keys of their own). An empty list trusts nothing.
std::unique_ptr<TrustCheck> MakeSystemTrustCheck(std::vector<SignerKeyHash> signers);

// The system's own verification behind that check, one per OS folder: true
// only when every condition of IsTrusted holds for a non-empty `signers`.
// Never raises; product code goes through a TrustCheck.
bool IsSignedByListedSigner(const PinnedFile& file, const std::vector<SignerKeyHash>& signers);

}  // namespace tarnwall::platform
