// Trusted root certificates of the operating system for the HTTPS client.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnwall::platform {

// The DER encodings of the certificates in the system's trusted-root store
// (Windows: the "ROOT" system store). Empty where the system keeps no such
// store of its own (Linux) or it cannot be read: the TLS library's default
// verification paths are used then, which honour SSL_CERT_FILE and
// SSL_CERT_DIR.
std::vector<std::vector<std::uint8_t>> SystemRootCertificates();

}  // namespace tarnwall::platform
