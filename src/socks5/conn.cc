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

UDPConn::UDPConn(UDPSocketPtr udp, base::StreamPtr tcp)
    : udp_(std::move(udp)),
      tcp_(std::move(tcp)),
      closeChan_(std::make_shared<DoneSignal>()),
      rd_(udp_->get_executor()),
      wr_(udp_->get_executor()) {
    std::error_code ec;
    auto ep = udp_->local_endpoint(ec);
    local_ = base::NetAddr{"udp", ep.address(), ep.port()};
}

UDPConn::~UDPConn() { Close(); }

std::shared_ptr<DoneSignal> UDPConn::getCloseChanLocked() {
    if (!closeChan_) closeChan_ = std::make_shared<DoneSignal>();
    return closeChan_;
}

std::shared_ptr<DoneSignal> UDPConn::CloseCh() {
    std::lock_guard lk(mu_);
    return getCloseChanLocked();
}

base::Error UDPConn::Close() {
    std::lock_guard lk(mu_);
    auto ch = getCloseChanLocked();
    if (ch->closed()) return {};
    std::error_code ec;
    udp_->close(ec);
    base::Error udpErr = ec ? base::Error::New(fmt::format("close udp {}: {}", local_.String(), base::error_text(ec)))
                            : base::Error();
    base::Error tcpErr = tcp_->close();
    ch->close();
    return tcpErr ? tcpErr : udpErr;
}

base::Error UDPConn::closedError(const char* op) const {
    return base::Errorf("{} udp {}: use of closed network connection", op, local_.String());
}

asio::awaitable<base::Result<std::pair<size_t, asio::ip::udp::endpoint>>> UDPConn::ReadFromUDP(
    std::span<uint8_t> buf) {
    if (CloseCh()->closed()) co_return closedError("read");
    if (rd_.passed()) co_return base::ErrTimeout();
    asio::ip::udp::endpoint from;
    std::error_code ec;
    size_t n = co_await udp_->async_receive_from(
        asio::buffer(buf.data(), buf.size()), from,
        asio::bind_cancellation_slot(rd_.begin(), asio::redirect_error(asio::use_awaitable, ec)));
    bool timedOut = rd_.end();
    if (!ec) co_return std::make_pair(n, from);
    if (timedOut) co_return base::ErrTimeout();
    if (CloseCh()->closed()) co_return closedError("read");
    co_return base::Errorf("read udp {}: {}", local_.String(), base::error_text(ec));
}

asio::awaitable<base::Result<size_t>> UDPConn::WriteToUDP(std::span<const uint8_t> datagram,
                                                          const asio::ip::udp::endpoint& to) {
    if (CloseCh()->closed()) co_return closedError("write");
    if (wr_.passed()) co_return base::ErrTimeout();
    std::error_code ec;
    size_t n = co_await udp_->async_send_to(
        asio::buffer(datagram.data(), datagram.size()), to,
        asio::bind_cancellation_slot(wr_.begin(), asio::redirect_error(asio::use_awaitable, ec)));
    bool timedOut = wr_.end();
    if (!ec) co_return n;
    if (timedOut) co_return base::ErrTimeout();
    if (CloseCh()->closed()) co_return closedError("write");
    co_return base::Errorf("write udp {}->{}: {}", local_.String(), base::endpoint_text(base::unmapped(to)),
                           base::error_text(ec));
}

asio::awaitable<base::Result<size_t>> UDPConn::read(std::span<uint8_t> buf) {
    auto r = co_await ReadFromUDP(buf);
    if (!r.ok()) co_return r.error();
    co_return r.value().first;
}

asio::awaitable<base::Result<size_t>> UDPConn::write(std::span<const uint8_t> buf) {
    if (CloseCh()->closed()) co_return closedError("write");
    std::error_code ec;
    size_t n = co_await udp_->async_send(asio::buffer(buf.data(), buf.size()),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Result<size_t>(n, base::Errorf("write udp {}: {}", local_.String(), base::error_text(ec)));
    co_return n;
}

namespace {

asio::awaitable<void> watch(std::shared_ptr<UDPConn> conn) {
    // The client has nothing to say on the control connection; it only
    // keeps the association alive while it stays open.
    uint8_t sink[512];
    for (;;) {
        auto r = co_await conn->tcp()->read(sink);
        if (!r.ok()) break;
    }
    conn->Close();
}

}  // namespace

std::shared_ptr<UDPConn> NewUDPConn(UDPSocketPtr udp, base::StreamPtr tcp) {
    if (!udp || !tcp) return nullptr;
    auto conn = std::make_shared<UDPConn>(std::move(udp), std::move(tcp));
    base::spawn(watch(conn));
    return conn;
}

}  // namespace socks5
