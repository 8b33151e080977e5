// A KCP session on its own UDP socket, as a Stream. The obfs4 transport runs
// over it the way it runs over a TCP connection.
//
// Each session runs a receive task (socket to engine) and a flush timer
// (engine to socket) beside the caller's operations. All of them run on the
// session's executor, which in this program is the one I/O thread, so they
// take turns on the session's state without a lock; nothing that waits holds
// anything. Callers must call the session from coroutines on that executor,
// as with every Stream.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/stream.h"

namespace kcp {

// "timeout": a read or write deadline passed. It is also recognisable as
// base::ErrTimeout(), like every stream's timeout.
const base::Error& ErrTimeout();

// "kcp: the peer stopped answering": sent data went unacknowledged, with no
// sign from the peer that it hears us, for kPeerGoneAfter. Every read after what had
// arrived, and every write, fails with it, so the owner drops the session.
const base::Error& ErrPeerGone();

class Session : public base::Stream {
public:
    // Opens a session to `remote` on a fresh socket bound to an ephemeral
    // port: IPv4-only for an IPv4 remote, dual-stack otherwise. Sends nothing.
    static base::Result<std::shared_ptr<Session>> open(const asio::any_io_executor& ex,
                                                       const asio::ip::udp::endpoint& remote);
    // Dropping the last reference closes the session like close() would.
    ~Session() override;

    // At most one message a read; a message larger than `buf` is handed out
    // over the following reads.
    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override;
    // Cuts `buf` into messages of one segment each and sends what the windows
    // allow at once. Waits first while the windows are full.
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override;
    // Flushes once more and closes the socket. The peer is not told.
    base::Error close() override;

    // Readiness as read sees it: a message (or what a short read left of
    // one), or the error behind the messages that arrived.
    bool reports_readable() const override { return true; }
    asio::awaitable<base::Error> wait_readable() override;
    base::Result<size_t> try_read(std::span<uint8_t> buf) override;
    // KCP has no end of stream and no sign of a peer that has gone: the
    // write side cannot be closed alone, and a wait for the peer to leave is
    // not supported (the defaults).
    // Sent data has waited kUnansweredAfter with no sign from the peer.
    bool unanswered() const override;

    base::NetAddr local_addr() const override;
    base::NetAddr remote_addr() const override;
    void set_read_deadline(base::Deadline d) override;
    void set_write_deadline(base::Deadline d) override;
    asio::any_io_executor executor() const override;

    uint32_t conv() const;

    struct Core;
    explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}

private:
    std::shared_ptr<Core> core_;
};

// Resolves host:port (one address, IPv4 preferred) and opens a session to it
// on the calling coroutine's executor. Nothing is sent and nothing awaited
// from the peer: whether it answers shows only in what is run over the
// session.
asio::awaitable<base::Result<std::shared_ptr<Session>>> dial_session(std::string address);

// The same as a Stream, for the carrier's dial function.
asio::awaitable<base::Result<base::StreamPtr>> dial(std::string address);

}  // namespace kcp
