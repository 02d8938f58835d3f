#include "platform/ServerTrust.h"

namespace tarnwall::platform {

// Linux has no chain engine of its own: the TLS library verifies server
// certificates against the files its default verification paths name.
bool SystemChecksServerCertificates() { return false; }

Result CheckServerChain(const std::vector<std::vector<std::uint8_t>>&, const std::string&) { return kNotSupported; }

}  // namespace tarnwall::platform
