// The relays that run once a command is established: both directions of a
// TCP pair, and the datagrams of a UDP association.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/stream.h"
#include "socks5/conn.h"
#include "socks5/request.h"

namespace socks5 {

// Receives what ended one direction of a relay as soon as it ends: called
// once per direction, with no error for a clean end.
using RelayReport = std::function<void(const base::Error& err)>;

// Relays client and remote both ways until both directions have ended, then
// closes both. What one side's end means for the other is the half-close
// policy in relay.cc.
asio::awaitable<void> relay_tcp(base::StreamPtr client, base::StreamPtr remote, RelayReport report);

// Returns when the association is over and has closed the UDPConn.
asio::awaitable<base::Error> relay_udp(std::shared_ptr<UDPConn> server, Request request);

}  // namespace socks5
