/*
 * Joins a UDP relay socket to the client's TCP control connection so that both are closed
 * together. new_udp_conn builds the pair and starts watch, which reads the control connection
 * until a read fails and then calls close(). close() does the teardown under mu_ and sets a
 * DoneSignal last; read_from_udp and write_to_udp look at that signal before they start and after
 * they fail, to tell a local close from a socket error.
 */
#include "socks5/conn.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime.h"
#include "base/tcp.h"
#include "base/text.h"
#include "socks5/address.h"

namespace socks5 {

// Both pointers must be non-null, which new_udp_conn checks. rd_ and wr_ take the executor from
// udp_, declared before them, because the parameter has been moved from by then.
UDPConn::UDPConn(UDPSocketPtr udp, base::StreamPtr tcp)
    : udp_(std::move(udp)),
      tcp_(std::move(tcp)),
      closeChan_(std::make_shared<DoneSignal>()),
      rd_(udp_->get_executor()),
      wr_(udp_->get_executor()) {
    // Kept because a closed socket can no longer name its address, and later errors still print
    // it.
    std::error_code ec;
    auto ep = udp_->local_endpoint(ec);
    local_ = base::NetAddr{"udp", ep.address(), ep.port()};
}

UDPConn::~UDPConn() { close(); }

// The caller holds mu_. close() uses this rather than close_ch(), which would lock the same
// non-recursive mutex again.
std::shared_ptr<DoneSignal> UDPConn::get_close_chan_locked() {
    if (!closeChan_) closeChan_ = std::make_shared<DoneSignal>();
    return closeChan_;
}

std::shared_ptr<DoneSignal> UDPConn::close_ch() {
    std::lock_guard lk(mu_);
    return get_close_chan_locked();
}

// mu_ is held throughout: a receive that fails because the socket was just closed waits in
// close_ch() until the signal is set, so it reports the close and not a raw error. A TCP error
// hides a UDP one.
base::Error UDPConn::close() {
    std::lock_guard lk(mu_);
    auto ch = get_close_chan_locked();
    if (ch->closed()) return {};
    std::error_code ec;
    udp_->close(ec);
    base::Error udp_err = ec ? base::Error::make(fmt::format("close udp {}: {}", local_.text(), base::error_text(ec)))
                             : base::Error();
    base::Error tcp_err = tcp_->close();
    ch->close();
    return tcp_err ? tcp_err : udp_err;
}

base::Error UDPConn::closed_error(const char* op) const {
    return base::errorf("{} udp {}: use of closed network connection", op, local_.text());
}

asio::awaitable<base::Result<std::pair<size_t, asio::ip::udp::endpoint>>> UDPConn::read_from_udp(
    std::span<uint8_t> buf) {
    if (close_ch()->closed()) co_return closed_error("read");
    if (rd_.passed()) co_return base::ErrTimeout();
    asio::ip::udp::endpoint from;
    std::error_code ec;
    size_t n = co_await udp_->async_receive_from(
        asio::buffer(buf.data(), buf.size()), from,
        asio::bind_cancellation_slot(rd_.begin(), asio::redirect_error(asio::use_awaitable, ec)));
    // end() follows begin() before any return. A datagram that arrived wins over a deadline that
    // expired meanwhile, and a timeout is reported ahead of a close.
    bool timed_out = rd_.end();
    if (!ec) co_return std::make_pair(n, from);
    if (timed_out) co_return base::ErrTimeout();
    if (close_ch()->closed()) co_return closed_error("read");
    co_return base::errorf("read udp {}: {}", local_.text(), base::error_text(ec));
}

// The datagram's octets and `to` are only referenced, so the caller keeps both alive until this
// completes.
asio::awaitable<base::Result<size_t>> UDPConn::write_to_udp(std::span<const uint8_t> datagram,
                                                            const asio::ip::udp::endpoint& to) {
    if (close_ch()->closed()) co_return closed_error("write");
    if (wr_.passed()) co_return base::ErrTimeout();
    std::error_code ec;
    size_t n = co_await udp_->async_send_to(
        asio::buffer(datagram.data(), datagram.size()), to,
        asio::bind_cancellation_slot(wr_.begin(), asio::redirect_error(asio::use_awaitable, ec)));
    bool timed_out = wr_.end();
    if (!ec) co_return n;
    if (timed_out) co_return base::ErrTimeout();
    if (close_ch()->closed()) co_return closed_error("write");
    co_return base::errorf("write udp {}->{}: {}", local_.text(), base::endpoint_text(base::unmapped(to)),
                           base::error_text(ec));
}

asio::awaitable<base::Result<size_t>> UDPConn::read(std::span<uint8_t> buf) {
    auto r = co_await read_from_udp(buf);
    if (!r.ok()) co_return r.error();
    co_return r.value().first;
}

asio::awaitable<base::Result<size_t>> UDPConn::write(std::span<const uint8_t> buf) {
    if (close_ch()->closed()) co_return closed_error("write");
    std::error_code ec;
    size_t n = co_await udp_->async_send(asio::buffer(buf.data(), buf.size()),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Result<size_t>(n, base::errorf("write udp {}: {}", local_.text(), base::error_text(ec)));
    co_return n;
}

namespace {

// Holding conn by value keeps the association alive until the control connection ends, even if
// other owners let go. If close() already ran elsewhere, the one after the loop does nothing.
asio::awaitable<void> watch(std::shared_ptr<UDPConn> conn) {
    // The client has nothing to say on the control connection; it only
    // keeps the association alive while it stays open.
    uint8_t sink[512];
    for (;;) {
        auto r = co_await conn->tcp()->read(sink);
        if (!r.ok()) break;
    }
    conn->close();
}

}  // namespace

std::shared_ptr<UDPConn> new_udp_conn(UDPSocketPtr udp, base::StreamPtr tcp) {
    if (!udp || !tcp) return nullptr;
    auto conn = std::make_shared<UDPConn>(std::move(udp), std::move(tcp));
    // Beside the association's other work, on its control connection's thread.
    auto ex = conn->tcp()->executor();
    base::spawn_on(ex, watch(conn));
    return conn;
}

}  // namespace socks5
