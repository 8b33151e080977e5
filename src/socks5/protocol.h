// The SOCKS5 UDP request header (RFC 1928, section 7): RSV (2), FRAG (1),
// then a SOCKS5 address, then the payload.
#pragma once

#include <span>

#include "base/error.h"
#include "socks5/address.h"

namespace socks5 {

// 00 00 00, the address (version 5 form), then the payload, into `out`,
// which is cleared first: a relay reuses one buffer for every datagram.
base::Error pack_udp_data_into(Octets& out, const Address* addr, std::span<const uint8_t> payload);

struct UDPData {
    AddressPtr addr;
    std::span<const uint8_t> payload;  // a view into the datagram
};

// RSV and FRAG are skipped unexamined: a fragment is taken as a whole datagram.
base::Result<UDPData> unpack_udp_data(std::span<const uint8_t> data);

}  // namespace socks5
