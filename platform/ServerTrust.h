// Who decides whether a TLS server's certificate is trusted, and the
// system's verdict where the system decides.
//
// On Windows the chain engine does, as for every Windows program: the roots
// it trusts (including those it fetches on demand), the Disallowed store and
// the administrator's policies all count, which a copy of the "ROOT" store in
// the TLS library would miss. On Linux the TLS library's own verification
// decides, with its default paths (SSL_CERT_FILE and SSL_CERT_DIR honoured).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace tarnwall::platform {

// True where the system's chain engine must judge server certificates
// (Windows); false where the TLS library verifies them itself (Linux).
bool SystemChecksServerCertificates();

// The chain engine's verdict on the chain a TLS server presented for
// `hostName` (the name the client connected to, ASCII or UTF-8):
// `chain[0]` is the server's certificate, the rest the certificates the
// server sent with it, each DER-encoded. kSuccess only when the chain leads
// to a root the system trusts, every certificate is valid now and fit for
// server authentication, none is distrusted, and the server's certificate
// names `hostName`; otherwise the engine's code (on Windows e.g.
// CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED, CERT_E_CN_NO_MATCH). An empty chain,
// or a certificate that does not decode, is kInvalidParameter. Where
// SystemChecksServerCertificates() is false, kNotSupported: never trusted.
// Thread-safe; keeps no state between calls.
Result CheckServerChain(const std::vector<std::vector<std::uint8_t>>& chain, const std::string& hostName);

}  // namespace tarnwall::platform
