// SOCKS mode as Tor's managed transport uses it: every connection names its
// bridge (certificate and IAT mode) in its SOCKS credentials and is dialed
// with them; a connection without usable arguments is refused in the
// handshake. What happens to each dial goes out as pluggable-transport LOG
// and STATUS lines.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "bridge/carrier.h"
#include "bridge/upstream_proxy.h"
#include "socks5/request.h"

namespace socks5 {
class Server;
class TcpListener;
}  // namespace socks5

namespace client {

// A connection's bridge arguments from its SOCKS credentials: RFC 1929's two
// fields run together, or a SOCKS4 USERID (no password). Errors say what is
// wrong with them.
base::Error check_bridge_args(const socks5::Credentials& creds);

struct PtClientConfig {
    bridge::Carrier carrier = bridge::Carrier::kTcp;
    std::string listen_addr = "127.0.0.1:0";
    // Takes one protocol line (no line break) for the parent; called from
    // the executor thread.
    std::function<void(const std::string& line)> pt_line;
    // TOR_PT_PROXY, taken into use: every bridge is dialed through it.
    std::optional<bridge::UpstreamProxy> upstream_proxy;
};

class PtClient {
public:
    explicit PtClient(PtClientConfig cfg);
    ~PtClient();
    PtClient(const PtClient&) = delete;
    PtClient& operator=(const PtClient&) = delete;

    // Opens the SOCKS listener; its address "IP:PORT", or why it could not.
    // Blocks; call from outside the executor thread.
    base::Result<std::string> listen();
    // Serves on the listener until `ctx` ends (no error) or accepting fails
    // for good (the error). Blocks likewise; listen() must have succeeded.
    base::Error serve(const base::ContextPtr& ctx);

private:
    PtClientConfig cfg_;
    std::shared_ptr<socks5::Server> server_;
    std::shared_ptr<socks5::TcpListener> listener_;
};

}  // namespace client
