// A KCP listener that kcp-go's clients, and ours, can reach: one UDP socket
// per listening address, and every datagram that arrives on it goes to the
// session of its source address and conversation id. A new pair whose
// datagram opens a conversation (a push of its first window of data, as a
// client's first flush is) makes a new session, handed out by accept() as a
// base::Stream like any accepted TCP connection. Sessions run with the
// parameters in segment.h, the ones both ends of this program use, and send
// their replies from the listening socket, since a client takes only what
// comes from the address it sent to.
//
// Datagrams that are too short, not KCP, or for no session (left over from
// a session already gone, say) are dropped with a folded log line and never
// stop the listener; so are new sessions beyond the limits below.
//
// Threads: the listener reads its socket on its own executor, and places
// each new session on an I/O thread of the pool (base::place_connection), as
// the TCP side does a connection. What arrives for a session on another
// thread goes there once per received batch, not once per datagram, and the
// batch comes back to be filled again, so the per-datagram path takes no
// lock and allocates nothing once warm. Call accept(), close() and
// session_count() from the listener's executor; use each accepted stream
// from its own executor (Stream::executor()).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/stream.h"

namespace kcp {

// "kcp: the listener closed": accept() after close(), and every read (after
// what had arrived) and write of a session whose listener closed.
const base::Error& ErrListenerClosed();

struct ListenerLimits {
    // Sessions made and not yet accepted; kcp-go's listener keeps as many.
    size_t backlog = 128;
    // Sessions at once, accepted or waiting. Each costs its windows' buffers
    // and a timer, and a flood of spoofed sources must not make more.
    size_t sessions = 4096;
};

class Listener {
public:
    // Binds `ep` on a socket that `ex` reads; `text` is the address as the
    // user gave it, for messages ("listen udp <text>: bind: ...").
    static base::Result<std::shared_ptr<Listener>> listen_on(const asio::any_io_executor& ex,
                                                             const asio::ip::udp::endpoint& ep, const std::string& text,
                                                             ListenerLimits limits = {});
    // host:port; an empty host listens on every local address of both
    // families. On the calling coroutine's executor.
    static asio::awaitable<base::Result<std::shared_ptr<Listener>>> listen(std::string address,
                                                                           ListenerLimits limits = {});
    // Closes the listener, as close() does.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The next new session, once one has arrived; ErrListenerClosed() once
    // the listener is closed, or the error that broke its socket.
    asio::awaitable<base::Result<base::StreamPtr>> accept();
    // Stops reading and ends every session it made, accepted or not. A
    // second close returns ErrListenerClosed() and changes nothing.
    base::Error close();

    base::NetAddr addr() const;
    asio::any_io_executor executor() const;
    // Sessions the listener still routes datagrams to.
    size_t session_count() const;

    struct State;
    explicit Listener(std::shared_ptr<State> st);

private:
    std::shared_ptr<State> st_;
};

}  // namespace kcp
