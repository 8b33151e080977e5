// What forward mode does with each obfs4 stream: relays it to one TCP target,
// or serves SOCKS5 (and SOCKS4/4a) inside it, so that the stream's client
// names its own destination.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "server/obfs4_server.h"

namespace server {

// How long a dial to a stream's target may take. Without it a target that
// never answers holds its stream until the kernel gives up on the connect,
// some two minutes on; 15 s is what the client allows its own dials.
inline constexpr std::chrono::seconds kForwardDialLimit{15};

// Each stream dials `target` (host:port, resolved on every dial) and is
// relayed both ways until both directions end. A failed dial (or one past
// kForwardDialLimit) closes the stream and logs a line, folded when it
// repeats.
StreamHandler forward_to(std::string target);

// Each stream is a SOCKS client of the project's own SOCKS server, which
// dials what it asks for over plain TCP from this host, within
// kForwardDialLimit (past it the client gets "host unreachable", as for any
// failed dial). Destinations that resolve only to private addresses
// (is_private_address) are refused with "connection not allowed by ruleset"
// unless `allow_private`: whoever holds the certificate would otherwise reach
// the bridge host's own loopback services and its LAN.
StreamHandler socks_inside(bool allow_private);

// Loopback, unspecified, RFC 1918, shared (100.64/10), link-local,
// multicast, reserved and broadcast IPv4; loopback, unspecified, unique
// local, link-local and multicast IPv6; a v4-mapped address as its IPv4.
bool is_private_address(const asio::ip::address& a);

}  // namespace server
