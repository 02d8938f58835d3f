// The time an RFC 3161 timestamp vouches for a signature was made: the token
// in the signer's unsigned attributes (szOID_RFC3161_counterSign), taken
// only when the time-stamping authority's signature over it is valid, its
// certificate chains soundly, for time stamping, to a trusted root as of
// that time, and the token's imprint is the hash of this signer's signature
// value. A signature so dated is judged as of that time, so it stays valid
// after its certificate expires, and one dated after the expiry does not.
// https://www.rfc-editor.org/rfc/rfc3161#section-2.4.2
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <optional>

namespace tarnwall::platform::windows {

std::optional<FILETIME> TimestampOf(const CMSG_SIGNER_INFO& signer);

}  // namespace tarnwall::platform::windows
