/*
 * Runs TCP and UDP echo servers as asio coroutines on 127.0.0.1. For TCP, one coroutine accepts
 * and spawns a session per connection; a session hashes what it reads, writes it back and leaves
 * its digest in the shared state when it ends. Sessions hold that state by shared pointer, so on a
 * borrowed loop they can go on after the echo object is gone. The socket is bound and the first
 * coroutine queued before a private thread runs its loop, so the port is known once construction
 * returns and run() finds work at once.
 */
#include "support/echo.h"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <vector>

namespace testsupport {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

}  // namespace

struct TcpEcho::State {
    explicit State(size_t n) : close_after(n) {}
    const size_t close_after;
    std::mutex mu;
    Sha256 last{};
    std::shared_ptr<tcp::acceptor> acceptor;
};

namespace {

asio::awaitable<void> echo_session(std::shared_ptr<TcpEcho::State> st, tcp::socket s) {
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    std::vector<uint8_t> buf(64 * 1024);
    size_t echoed = 0;
    while (st->close_after == 0 || echoed < st->close_after) {
        // Never reads past the limit: with close_after 100000 the first read asks for 65536 octets
        // and, if it comes back full, the next for 34464.
        size_t want = st->close_after == 0 ? buf.size() : std::min(buf.size(), st->close_after - echoed);
        std::error_code ec;
        size_t n = co_await s.async_read_some(asio::buffer(buf.data(), want),
                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Hashed before the write, so the digest also covers octets whose echo failed.
        crypto_hash_sha256_update(&h, buf.data(), n);
        co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        echoed += n;
    }
    std::error_code ignored;
    s.close(ignored);
    Sha256 d;
    crypto_hash_sha256_final(&h, d.data());
    std::lock_guard lk(st->mu);
    st->last = d;
}

asio::awaitable<void> echo_accept(std::shared_ptr<TcpEcho::State> st, std::shared_ptr<tcp::acceptor> acc) {
    for (;;) {
        std::error_code ec;
        auto s = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(acc->get_executor(), echo_session(st, std::move(s)), asio::detached);
    }
}

}  // namespace

TcpEcho::TcpEcho(size_t close_after) : state_(std::make_shared<State>(close_after)) {
    start(own_io_.get_executor());
    thread_ = std::thread([this] { own_io_.run(); });
}

TcpEcho::TcpEcho(size_t close_after, const asio::any_io_executor& on) : state_(std::make_shared<State>(close_after)) {
    start(on);
}

void TcpEcho::start(const asio::any_io_executor& ex) {
    state_->acceptor = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(kLoopback, 0));
    port_ = state_->acceptor->local_endpoint().port();
    asio::co_spawn(ex, echo_accept(state_, state_->acceptor), asio::detached);
}

// Only the constructor that owns its loop starts a thread, so joinable() tells the two cases
// apart. In the shared case the loop must still be running on another thread, or the wait at the
// end never returns.
TcpEcho::~TcpEcho() {
    if (thread_.joinable()) {
        own_io_.stop();
        thread_.join();
        return;
    }
    // On a loop shared with others: close the listener there and wait for it.
    std::promise<void> closed;
    // The reference to closed stays valid because the destructor waits for it. Closing the
    // acceptor fails the pending accept, and that ends the accept coroutine.
    asio::post(state_->acceptor->get_executor(), [acc = state_->acceptor, &closed] {
        std::error_code ec;
        acc->close(ec);
        closed.set_value();
    });
    closed.get_future().wait();
}

Sha256 TcpEcho::last_digest() {
    std::lock_guard lk(state_->mu);
    return state_->last;
}

namespace {

// The counter is a reference into the UdpEcho, so this must not run once that is gone; the
// destructor joins the thread first.
asio::awaitable<void> echo_datagrams(udp::socket s, std::atomic<uint64_t>& echoed) {
    // The largest datagram IPv4 carries, so nothing a test sends is cut.
    std::vector<uint8_t> buf(70000);
    for (;;) {
        udp::endpoint from;
        std::error_code ec;
        size_t n = co_await s.async_receive_from(asio::buffer(buf), from,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await s.async_send_to(asio::buffer(buf.data(), n), from, asio::redirect_error(asio::use_awaitable, ec));
        echoed++;
    }
}

}  // namespace

UdpEcho::UdpEcho() {
    udp::socket s(io_, udp::endpoint(kLoopback, 0));
    // Bursts of a hopping test must not be dropped before the loop reads them.
    s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    s.set_option(asio::socket_base::send_buffer_size(4 << 20));
    port_ = s.local_endpoint().port();
    asio::co_spawn(io_, echo_datagrams(std::move(s), echoed_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

UdpEcho::~UdpEcho() {
    io_.stop();
    thread_.join();
}

}  // namespace testsupport
