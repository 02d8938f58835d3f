// A GUID with the system's layout (Data1..Data4), so that the Windows backend
// can hand it over field for field and the other backends can use it as a key.
#pragma once

#include <array>
#include <cstdint>

namespace tarnwall::platform {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

// The all-zero GUID: "none" where a record names no key, "let the engine pick"
// where the engine assigns one.
inline constexpr Guid kNullGuid{};

}  // namespace tarnwall::platform
