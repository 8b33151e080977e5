// Where the server's connections come from. Each carrier (TCP here; KCP
// sessions beside it) is an Acceptor that hands out byte streams already
// placed on the I/O thread they will live on; the obfs4 side above takes any
// of them alike.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/runtime.h"
#include "base/stream.h"

namespace server {

// One accepted connection, or why there is none. `temporary` failures
// (descriptors running out, say) pass: the accept loop waits and tries again;
// any other ends the loop.
struct Incoming {
    base::StreamPtr conn;
    // The I/O thread's count of the connection, held for its life; may be
    // empty when the carrier does not spread its connections.
    std::shared_ptr<base::Placement> placement;
    base::Error err;
    bool temporary = false;
};

class Acceptor {
public:
    virtual ~Acceptor() = default;
    // Runs on the process executor. The connection's stream runs on its own
    // executor (conn->executor()), where everything done with it belongs.
    virtual asio::awaitable<Incoming> accept() = 0;
    // Ends a pending accept and every later one with an error.
    virtual base::Error close() = 0;
    // The address it listens on, the real port when 0 was asked for.
    virtual base::NetAddr addr() const = 0;
};

using AcceptorPtr = std::shared_ptr<Acceptor>;

// Listens on host:port over TCP and spreads accepted connections over the
// I/O threads. Errors read "listen tcp ADDRESS: ...".
asio::awaitable<base::Result<AcceptorPtr>> listen_tcp(std::string address);

// Listens on host:port over KCP (UDP), as kcp-go's clients and corvane-client
// with -kcp dial; sessions are spread over the I/O threads. Errors read
// "listen udp ADDRESS: ...".
asio::awaitable<base::Result<AcceptorPtr>> listen_kcp(std::string address);

}  // namespace server
