#include "socks5/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/tcp.h"
#include "base/text.h"

namespace socks5 {

namespace {

// A connection accepted onto a thread of the pool. A read that finds the
// client's end releases the connection's claim on the thread: a client that
// has finished sending closes or opens the next connection, and that one
// should find this thread free (base::Placement::release).
class PlacedStream final : public base::TcpStream {
public:
    PlacedStream(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint* local,
                 const asio::ip::tcp::endpoint* remote, std::shared_ptr<base::Placement> placement)
        : base::TcpStream(std::move(sock), local, remote), placement_(std::move(placement)) {}

    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override {
        auto r = co_await base::TcpStream::read(buf);
        if (!r.ok()) saw_end(r.error());
        co_return r;
    }
    base::Result<size_t> try_read(std::span<uint8_t> buf) override {
        auto r = base::TcpStream::try_read(buf);
        if (!r.ok()) saw_end(r.error());
        return r;
    }

private:
    void saw_end(const base::Error& err) {
        if (base::is(err, base::ErrEOF())) placement_->release();
    }

    std::shared_ptr<base::Placement> placement_;
};

}  // namespace

TcpListener::TcpListener(asio::ip::tcp::acceptor acc) : acc_(std::move(acc)) {
    std::error_code ec;
    auto ep = acc_.local_endpoint(ec);
    addr_ = base::NetAddr{"tcp", ep.address(), ep.port()};
    // A listener on one address gives every connection that address as its
    // own end; only a wildcard listener has to ask each socket.
    if (!ec && !ep.address().is_unspecified()) own_end_ = ep;
}

asio::awaitable<base::Result<asio::ip::tcp::endpoint>> TcpListener::resolve(std::string address) {
    std::string host, port;
    if (!base::split_host_port(address, host, port))
        co_return base::errorf("address {}: missing port in address", address);
    if (!base::listen_port_ok(port)) co_return base::errorf("address {}: invalid port", port);
    std::error_code ec;
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::passive,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::errorf("lookup {}: {}", host.empty() ? address : host, base::error_text(ec));
    // An empty host listens on both families through the IPv6 wildcard.
    bool want_v6 = host.empty();
    for (const auto& r : results)
        if (r.endpoint().address().is_v6() == want_v6) co_return r.endpoint();
    for (const auto& r : results) co_return r.endpoint();
    co_return base::errorf("lookup {}: no such host", host);
}

base::Result<std::shared_ptr<TcpListener>> TcpListener::listen_on(const asio::any_io_executor& ex,
                                                                  const asio::ip::tcp::endpoint& ep,
                                                                  const std::string& text) {
    asio::ip::tcp::acceptor acc(ex);
    std::error_code ec;
    const char* step = "socket";
    acc.open(ep.protocol(), ec);
    if (!ec) {
        acc.set_option(asio::socket_base::reuse_address(true), ec);
        if (ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
        ec.clear();
        step = "bind";
        acc.bind(ep, ec);
    }
    if (!ec) {
        step = "listen";
        acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) return base::errorf("listen tcp {}: {}: {}", text, step, base::error_text(ec));
    return std::make_shared<TcpListener>(std::move(acc));
}

asio::awaitable<base::Result<std::shared_ptr<TcpListener>>> TcpListener::listen(std::string address) {
    auto ep = co_await resolve(address);
    if (!ep.ok()) co_return base::wrapf(ep.error(), "listen tcp {}: {}", address, ep.error());
    co_return listen_on(co_await asio::this_coro::executor, ep.value(), address);
}

asio::awaitable<Accepted> TcpListener::accept() {
    if (closed_)
        co_return Accepted{nullptr, base::errorf("accept tcp {}: use of closed network connection", addr_.text()),
                           asio::error::bad_descriptor};
    if (spread_) co_return co_await accept_placed();
    asio::ip::tcp::socket sock(acc_.get_executor());
    asio::ip::tcp::endpoint peer;
    std::error_code ec;
    co_await acc_.async_accept(sock, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        base::tune_tcp(sock);
        co_return Accepted{std::make_shared<base::TcpStream>(std::move(sock), own_end_ ? &*own_end_ : nullptr, &peer),
                           {},
                           {},
                           nullptr};
    }
    co_return failed(ec);
}

Accepted TcpListener::failed(const std::error_code& ec) const {
    if (closed_ || ec == asio::error::operation_aborted)
        return Accepted{nullptr, base::errorf("accept tcp {}: use of closed network connection", addr_.text()), ec};
    return Accepted{nullptr, base::errorf("accept tcp {}: {}", addr_.text(), base::error_text(ec)), ec};
}

void TcpListener::spread_across_threads() {
    // accept_placed takes connections from the kernel itself and must not
    // block the thread when none is queued.
    std::error_code ec;
    acc_.native_non_blocking(true, ec);
    spread_ = !ec;
}

asio::awaitable<Accepted> TcpListener::accept_placed() {
    // Accepted into the listener's reactor and then moved, a connection cost
    // its new thread two more epoll_ctl calls (register, deregister) than one
    // that stays; so the descriptor is taken from the kernel here and
    // registered once, where it will live.
    for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        int fd = ::accept4(acc_.native_handle(), reinterpret_cast<sockaddr*>(&from), &from_len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            // A client that gave up while queued, or a signal: the next one.
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            std::error_code ec(e, asio::error::get_system_category());
            if (e == EAGAIN || e == EWOULDBLOCK) {
                // This thread alone runs the listener's reactor, so a client
                // arriving since the attempt is still reported to this wait.
                ec.clear();
                co_await acc_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                // The same wakeup often brings the end of a connection of
                // this thread (a client that closed one and opened the next
                // at once), whose read completes one turn of the queue later.
                // One turn first, so that the count the placement reads has
                // already let that connection go.
                if (!ec && !closed_) co_await asio::post(acc_.get_executor(), asio::use_awaitable);
                if (!ec && !closed_) continue;
            }
            co_return failed(ec);
        }
        asio::ip::tcp::endpoint peer;
        std::memcpy(peer.data(), &from, std::min<size_t>(from_len, peer.capacity()));
        peer.resize(std::min<size_t>(from_len, peer.capacity()));
        // Placed once it is here, not when the wait began: the count then
        // says what the threads carry at this moment. The descriptor joins
        // the reactor of the connection's own thread before anything waits
        // on it, so no two threads ever touch it.
        auto placed = base::place_connection();
        asio::ip::tcp::socket sock(placed->executor());
        std::error_code ec;
        sock.assign(peer.protocol(), fd, ec);
        if (ec) {
            // A reactor that cannot take one more descriptor fails this
            // client alone; the listener goes on.
            ::close(fd);
            continue;
        }
        base::tune_tcp(sock);
        auto conn = std::make_shared<PlacedStream>(std::move(sock), own_end_ ? &*own_end_ : nullptr, &peer, placed);
        co_return Accepted{std::move(conn), {}, {}, std::move(placed)};
    }
}

base::Error TcpListener::close() {
    if (closed_) return base::errorf("close tcp {}: use of closed network connection", addr_.text());
    closed_ = true;
    std::error_code ec;
    acc_.close(ec);
    return ec ? base::errorf("close tcp {}: {}", addr_.text(), base::error_text(ec)) : base::Error();
}

}  // namespace socks5
