// Sizes the UDP paths of the program share.
#pragma once

#include <cstddef>

namespace net {

// The largest payload of one UDP datagram over IPv4, and so the most one
// segmented send may carry in all.
inline constexpr size_t kMaxUdpLen = 65507;

}  // namespace net
