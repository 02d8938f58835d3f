// The backend set up as the filter engine sets it up before its first
// batch, for the benchmarks that drive a packet filter directly.
#pragma once

#include <array>

#include "platform/PacketFilter.h"

namespace tarnwall::bench {

// Opens a dynamic session and adds `provider` and `sublayer` (under that
// provider); false at the first call the backend refuses.
bool OpenBenchSession(platform::PacketFilter& filter, const platform::Guid& provider, const platform::Guid& sublayer);

// The block filters of one address on `sublayer`, in the order the engine
// adds them: IPv4 connect and accept, then IPv6 connect and accept. Each
// matches the remote address exactly (all-ones mask, /128); the caller sets
// the address.
std::array<platform::FilterRecord, 4> BlockRecords(const platform::Guid& sublayer);

}  // namespace tarnwall::bench
