// The high ports that hopping mode spreads its streams over.
#pragma once

#include <cstdint>

namespace hop {

inline constexpr int64_t MinHopPort = 49152;
inline constexpr int64_t MaxHopPort = 65535;
// Read each time an endpoint list is built. Ports run from MinHopPort up to
// MaxHopPort - 1: the server side draws from the same range, 65535 included
// in neither.
inline int64_t PortHopRange = MaxHopPort - MinHopPort;

}  // namespace hop
