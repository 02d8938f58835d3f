// Trust check of a downloaded program file: is it signed, and signed by the
// vendor?
//
// Windows: WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2 on the file's
// path (Authenticode, no UI, revocation of the whole chain from the cache
// only, the SAFER flag); when that passes, the signer's leaf certificate is
// taken from the verification state and its key compared with the vendor's,
// and the release is read from the file's version resource (covered by the
// Authenticode digest), with the name it gives itself; then the call that
// closes the verification state.
// Linux: the appended signature block of platform/linux/AppendedSignature.h: a
// detached CMS signature over every byte before it, whose signer chains to the
// default trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured, CRLs found there
// honoured), carries the code-signing extended key usage and holds one of the
// vendor's keys; the release is a signed attribute of that signature.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// The SHA-256 of a file's bytes.
using FileDigest = std::array<std::uint8_t, 32>;

// What a trusted file's signature vouches for.
struct SignedFile {
  // The release version the signature covers, as signed (Windows: the
  // product version of the version resource, four numbers; Linux: the
  // signed release attribute, as given to the signing tool). Empty when the
  // signature names none: such a file is no release of ours.
  std::string release;
  // The SHA-256 of every byte of the held file, signature included.
  FileDigest digest{};
  // What the signed file says it is, where its signature covers such a
  // name (Windows: the InternalName of the version resource, empty when it
  // has none): the vendor signs its uninstaller and its programs too, and
  // only a file named kInstallerName is an installer. Nullopt where the
  // signature holds no name (Linux: only installers carry the vendor's
  // appended signature; the signed release attribute says which release).
  std::optional<std::string> name;
};

// The name the installer's signed version resource gives it (InternalName;
// installer/tarnwall.nsi). The uninstaller and the programs carry others.
inline constexpr std::string_view kInstallerName = "tarnwall-setup";

class TrustCheck {
 public:
  virtual ~TrustCheck() = default;

  // What the signature of the file vouches for, only for a file whose
  // signature is present, intact, made by a trusted code signer and by one
  // of the check's identities. Every failure (unreadable file, no signature,
  // a bad one, an untrusted, revoked, unsuitable or unlisted signer) is
  // nullopt; nothing is raised.
  virtual std::optional<SignedFile> Check(const PinnedFile& file) = 0;

  bool IsTrusted(const PinnedFile& file) { return Check(file).has_value(); }
};

// The system's check, trusting the given identities and no others: the
// caller hands over the vendor's list (the product takes it from its build
// settings; tests sign with keys of their own). An empty list trusts nothing.
std::unique_ptr<TrustCheck> MakeSystemTrustCheck(std::vector<SignerKeyHash> signers);

// The system's own verification behind that check, one per OS folder: a
// result only when every condition of Check holds for a non-empty `signers`.
// Never raises; product code goes through a TrustCheck.
std::optional<SignedFile> CheckSignedByListedSigner(const PinnedFile& file, const std::vector<SignerKeyHash>& signers);

// The SHA-256 of every byte of the held file, read through the hold; nullopt
// when it cannot be read to its end. One per OS folder.
std::optional<FileDigest> DigestOfHeldFile(const PinnedFile& file);

}  // namespace tarnwall::platform
