// The hop ports a bridge must listen on: the ports the client draws from the
// same seed and count (-ps, -pc), in the order it draws them.
#pragma once

#include <cstdint>
#include <vector>

namespace server {

// Each port once, in the order of its first draw. A port drawn again adds
// nothing, so the list stops growing once every port of the range is in it.
std::vector<uint16_t> hop_ports(int64_t seed, uint64_t count);

}  // namespace server
