#include "platform/TrustedRoots.h"

namespace tarnwall::platform {

// Linux has no certificate store apart from the files that the TLS library's
// default verification paths already name.
std::vector<std::vector<std::uint8_t>> SystemRootCertificates() { return {}; }

}  // namespace tarnwall::platform
