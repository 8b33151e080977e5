// The high ports that hopping mode spreads its streams over.
#pragma once

#include <cstdint>

namespace hop {

inline constexpr int64_t kMinHopPort = 49152;
inline constexpr int64_t kMaxHopPort = 65535;
// Ports run from kMinHopPort up to kMaxHopPort - 1: the server side draws
// from the same range, 65535 included in neither.
inline constexpr int64_t kPortHopRange = kMaxHopPort - kMinHopPort;

}  // namespace hop
