// The obfs4 side of the server: every connection an Acceptor hands out gets
// the handshake (ServerHandshake fed from the connection, the reply written),
// then becomes an obfs4 stream with the server's directions and goes to the
// mode's StreamHandler on the connection's own I/O thread.
//
// Probe resistance, as obfs4 servers do it: a connection whose handshake is
// refused gets no byte back and no close at once. Each connection has a
// deadline drawn when it arrives, between half the handshake timeout and the
// whole of it; a refused one is read and discarded until then, and one whose
// hello never completes is closed at the same deadline, so a prober sees a
// slow server hang up at some point in that window whatever it sent. Only a
// source that leaves first is let go at once. One log line per kind of
// refusal, folded when it repeats.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "obfs4/server_handshake.h"
#include "server/acceptor.h"
#include "server/identity.h"
#include "server/limits.h"

namespace server {

// What the server does with a stream once its handshake is through: relay it
// somewhere. Runs on the stream's executor and owns the stream; returns once
// the stream is done with (closing it is the handler's business).
using StreamHandler = std::function<asio::awaitable<void>(base::StreamPtr stream)>;

struct AcceptSettings {
    // A connection's handshake deadline is drawn from [timeout/2, timeout].
    std::chrono::milliseconds handshake_timeout{60000};
    size_t max_handshakes = 4096;
    size_t max_handshakes_per_source = 64;
};

class Obfs4Server : public std::enable_shared_from_this<Obfs4Server> {
public:
    Obfs4Server(BridgeState state, AcceptSettings settings, StreamHandler handler);

    // Accepts until the acceptor fails for good or close() is called;
    // temporary failures back off and retry. No error after close().
    asio::awaitable<base::Error> serve(AcceptorPtr acceptor);
    // One connection from its first byte: what serve spawns for each.
    asio::awaitable<void> handle(base::StreamPtr conn);
    // Closes every acceptor serve was given. Callable from any thread.
    void close();

    const BridgeState& state() const { return state_; }
    // Connections whose handshake is under way or refused and not yet closed.
    size_t handshakes_under_way() const { return limits_.under_way(); }

private:
    // Holds a refused connection open, discarding what it sends, until
    // `close_at`; then closes it.
    asio::awaitable<void> drain(base::Stream& conn, std::vector<uint8_t>& buf);

    BridgeState state_;
    AcceptSettings settings_;
    StreamHandler handler_;
    obfs4::ReplayFilter replay_;
    HandshakeLimits limits_;
    std::atomic<bool> closed_{false};
    std::mutex mu_;
    std::vector<AcceptorPtr> acceptors_;
};

}  // namespace server
