// The SOCKS5 side of the harness: what a browser or curl would send.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "net.h"

namespace wholebench {

// How a client wants to be asked: no authentication (method 0), or RFC 1929
// username and password (method 2), which obfs4proxy uses to carry the
// bridge's arguments.
struct SocksAuth {
    std::optional<std::pair<std::string, std::string>> userpass;
};

struct SocksConn {
    Fd fd;
    // From sending the CONNECT request to the whole success reply.
    std::chrono::nanoseconds connect_latency{};
};

// Connects to the SOCKS listener at 127.0.0.1:proxy_port and asks it to
// CONNECT to 127.0.0.1:target_port. A failure reply is an error naming its
// reply code.
base::Result<SocksConn> socks_connect(int proxy_port, const SocksAuth& auth, int target_port,
                                      std::chrono::milliseconds timeout);

}  // namespace wholebench
