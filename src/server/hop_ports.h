// The addresses hopping mode's server listens on: every seeded port of every
// remote a client is given, exactly the endpoints that client dials.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace server {

struct HopPoint {
    asio::ip::address ip;
    uint16_t port = 0;
    bool operator==(const HopPoint&) const = default;
};

// Every listen address of `addresses` (IP literals, IPv4 or IPv6, as the
// client's -r names them; 0.0.0.0 and :: for all of a family) paired with
// every seeded port (hop_ports), address by address as the client pairs
// them, each point once. An address that is not an IP literal is the error.
base::Result<std::vector<HopPoint>> hop_points(const std::vector<std::string>& addresses, int64_t seed, uint64_t count);

}  // namespace server
