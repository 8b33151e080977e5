// The inside of a KCP session, for the two places that make sessions: the
// dial (a session on a socket of its own) and the listener (sessions that
// share its socket and are handed what arrives for them). Nothing outside
// src/kcp/ includes this.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/stream.h"
#include "kcp/engine.h"
#include "kcp/pool.h"
#include "kcp/session.h"
#include "net/udp_batch.h"

namespace kcp {

// Parks waiters until woken. A timer that never expires, cancelled to wake
// whoever waits on it; a session runs on one I/O thread, so nobody can start
// waiting between a check of the condition and the wait.
class Waker {
public:
    explicit Waker(const asio::any_io_executor& ex);
    // Waits for wake() or for the deadline; true when the deadline ended it.
    asio::awaitable<bool> wait(base::OpDeadline& deadline);
    void wake() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// One outgoing datagram in a pooled buffer.
struct OutDatagram {
    Buffer buf;
    size_t len = 0;
};

// The engine's clock: milliseconds since the first session of the process.
uint64_t clock_ms();

struct Session::Core : std::enable_shared_from_this<Session::Core> {
    // A session on its own socket, which it reads itself.
    Core(const asio::any_io_executor& executor, asio::ip::udp::socket socket, const asio::ip::udp::endpoint& to,
         uint32_t conv);
    // A session on a listener's socket: it sends from that socket, which it
    // shares so that the descriptor outlives the listener while the session
    // still sends, and takes the datagrams the listener hands it.
    Core(const asio::any_io_executor& executor, std::shared_ptr<asio::ip::udp::socket> listening,
         const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& to, uint32_t conv);
    // What both share: `socket` unopened when `listening` is given.
    Core(const asio::any_io_executor& executor, asio::ip::udp::socket socket,
         std::shared_ptr<asio::ip::udp::socket> listening, const asio::ip::udp::endpoint& to, uint32_t conv);

    void start();
    static asio::awaitable<void> receive_loop(std::shared_ptr<Core> self);
    static asio::awaitable<void> flush_loop(std::shared_ptr<Core> self);

    base::Result<size_t> try_read(std::span<uint8_t> buf);
    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf);
    asio::awaitable<base::Error> wait_readable();
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf);
    base::Error close();

    // For a listener's session, on its executor: one datagram that arrived
    // for it, then, after a batch of them, take_done() to wake its readers
    // and writers once.
    void take(std::span<const uint8_t> d, uint32_t now);
    void take_done();
    // Stops the session's I/O for good: every read after what had arrived,
    // and every write, fails with `why`. The owner still closes it.
    void end(const base::Error& why);

    void queue_datagram(std::span<const uint8_t> d);
    void flush_now();
    void transmit();
    void wake_after_input();
    void check_peer();
    // Tells on_end, once.
    void report_end();
    // Ends all I/O and gives the buffers back; what the socket's close said.
    std::error_code finish();
    // What end() and finish() both do once `stopped` is set: no more sends
    // from the listener's socket, no more flushes, every waiter woken to
    // find its error, the owner told.
    void stop_io();

    asio::any_io_executor ex;
    asio::ip::udp::socket sock;                        // its own, or unopened
    std::shared_ptr<asio::ip::udp::socket> listening;  // a listener's, or none
    int fd = -1;                                       // where it sends
    // The local address a wildcard listener was reached at, which replies
    // go out from; unspecified: the one the route picks.
    asio::ip::address send_from;
    asio::ip::udp::endpoint remote;
    base::NetAddr local_addr, remote_addr;
    Engine engine;
    std::vector<OutDatagram> tx;
    std::vector<iovec> tx_iov;
    net::BatchSender sender{net::BatchSender::Segmentation::kOff};
    asio::steady_timer flush_timer;
    Waker readers, writers;
    base::OpDeadline rd, wr;

    // The part of a message that a short read left over.
    std::vector<uint8_t> pending;
    size_t pending_at = 0;

    base::Error read_err, write_err;
    bool closed = false;   // by its owner
    bool stopped = false;  // no more I/O: closed, or ended by its listener
    // A listener's session closed with data unacknowledged flushes on
    // until then (the clock_ms() of it).
    uint64_t linger_until = 0;

    // Told once, on the session's executor, when the session stops; the
    // listener forgets it then.
    std::function<void()> on_end;
    // The I/O thread a listener placed the session on, held for its life.
    std::shared_ptr<base::Placement> placement;
};

}  // namespace kcp
