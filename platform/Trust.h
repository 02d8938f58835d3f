// Trust check of a downloaded program file: is it signed by a publisher the
// machine trusts for code?
//
// Windows: WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2 on the file's
// path (Authenticode, no UI, no revocation check, the SAFER flag), followed by
// the call that closes the verification state.
// Linux: the appended signature block of platform/linux/AppendedSignature.h: a
// detached CMS signature over every byte before it, whose signer chains to the
// default trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured) and carries the
// code-signing extended key usage.
#pragma once

#include <memory>

#include "platform/Files.h"

namespace tarnwall::platform {

class TrustCheck {
 public:
  virtual ~TrustCheck() = default;

  // True only for a file whose signature is present, intact and made by a
  // trusted code signer. Every failure (unreadable file, no signature, a bad
  // one, an untrusted or unsuitable signer) is false; nothing is raised.
  virtual bool IsTrusted(const PinnedFile& file) = 0;
};

std::unique_ptr<TrustCheck> MakeSystemTrustCheck();

}  // namespace tarnwall::platform
