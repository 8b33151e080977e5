// What forward mode does with each obfs4 stream: relays it to one TCP target,
// or serves SOCKS5 (and SOCKS4/4a) inside it, so that the stream's client
// names its own destination.
#pragma once

#include <memory>
#include <string>

#include "server/obfs4_server.h"

namespace server {

// Each stream dials `target` (host:port, resolved on every dial) and is
// relayed both ways until both directions end. A failed dial closes the
// stream and logs a line, folded when it repeats.
StreamHandler forward_to(std::string target);

// Each stream is a SOCKS client of the project's own SOCKS server, which
// dials what it asks for over plain TCP from this host.
StreamHandler socks_inside();

}  // namespace server
