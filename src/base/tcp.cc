/*
 * Runs streams over TCP sockets and opens them from host:port text. dial_tcp collects candidate
 * endpoints, connects to them in turn and wraps the first socket that succeeds in a TcpStream.
 * Reads, writes and wait_readable suspend on the socket between begin() and end() of a deadline
 * object, whose slot can cancel them. Small reads fill a read-ahead buffer, which later reads and
 * the readability waits have to consult before the socket. close() may run while an operation is
 * suspended, so closed_ is tested again after resuming.
 */
#include "base/tcp.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <charconv>
#include <optional>
#include <vector>

#include "base/text.h"

namespace base {

namespace {

NetAddr to_addr(const asio::ip::tcp::endpoint& ep) { return NetAddr{"tcp", ep.address(), ep.port()}; }

// The deadline comes first: an operation it cancelled carries only a cancellation error in ec, and
// the caller should see ErrTimeout instead.
Error io_error(const std::error_code& ec, bool timed_out) {
    if (timed_out) return ErrTimeout();
    if (ec == asio::error::eof) return ErrEOF();
    return Error::make(error_text(ec));
}

// host:port as an endpoint when host is an address of the network's family
// and port a plain decimal number; otherwise the resolver decides.
std::optional<asio::ip::tcp::endpoint> literal_endpoint(std::string_view network, const std::string& host,
                                                        const std::string& port) {
    unsigned value = 0;
    auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so "80x" fails the end test,
    // while "70000" parses and fails the range test.
    if (port.empty() || perr != std::errc() || p != port.data() + port.size() || value > 65535) return std::nullopt;
    std::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    // An IPv6 literal under "tcp4" is left to the resolver, which is asked for that family only
    // and reports the failure.
    if ((network == "tcp4" && !ip.is_v4()) || (network == "tcp6" && !ip.is_v6())) return std::nullopt;
    return asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(value));
}

}  // namespace

void tune_tcp(asio::ip::tcp::socket& s) {
    std::error_code ec;
    // Tuning is best effort: a refused option leaves a working connection, so errors are dropped.
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    s.set_option(asio::socket_base::keep_alive(true), ec);
    // An idle connection is first probed after 15 s, then every 15 s; how many lost probes end it
    // stays the system's setting.
    int secs = 15;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

TcpStream::TcpStream(asio::ip::tcp::socket sock) : TcpStream(std::move(sock), nullptr, nullptr) {}

// sock_ is declared before the other members, so they take their executor from the socket already
// moved in, not from the emptied parameter.
TcpStream::TcpStream(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint* local,
                     const asio::ip::tcp::endpoint* remote)
    : sock_(std::move(sock)), ex_(sock_.get_executor()), rd_(sock_.get_executor()), wr_(sock_.get_executor()) {
    std::error_code ec;
    // A null pointer means asking the socket. If that fails, as when the peer has already gone,
    // the address stays a default one and the constructor does not throw.
    local_ = to_addr(local ? *local : sock_.local_endpoint(ec));
    remote_ = to_addr(remote ? *remote : sock_.remote_endpoint(ec));
}

TcpStream::~TcpStream() {
    std::error_code ec;
    sock_.close(ec);
}

// Callers make sure that bytes are buffered. After a socket read of 10 bytes, a 4-byte read takes
// 4 and leaves 6; the read that takes the last one frees the buffer.
size_t TcpStream::take_ahead(std::span<uint8_t> buf) {
    size_t k = std::min(buf.size(), ahead_end_ - ahead_pos_);
    std::memcpy(buf.data(), ahead_.get() + ahead_pos_, k);
    ahead_pos_ += k;
    if (ahead_pos_ == ahead_end_) {
        ahead_.reset();
        ahead_pos_ = ahead_end_ = 0;
    }
    return k;
}

asio::awaitable<Result<size_t>> TcpStream::read(std::span<uint8_t> buf) {
    if (closed_) co_return Error::make("use of closed network connection");
    // A passed deadline wins over buffered bytes; they stay for a read after the deadline is
    // moved.
    if (rd_.passed()) co_return ErrTimeout();
    if (buffered() > 0 && !buf.empty()) co_return take_ahead(buf);
    std::error_code ec;
    bool small = !buf.empty() && buf.size() < kReadAhead;
    // Nothing is lost by the reset, since buffered bytes would have been served above. While the
    // read waits both positions are 0, so buffered() still reports nothing.
    if (small) ahead_.reset(new uint8_t[kReadAhead]);
    size_t n = co_await sock_.async_read_some(
        small ? asio::buffer(ahead_.get(), kReadAhead) : asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(rd_.begin(), asio::redirect_error(asio::use_awaitable, ec)));
    bool timed_out = rd_.end();
    if (small) {
        if (n > 0 && !closed_) {
            ahead_pos_ = 0;
            ahead_end_ = n;
            co_return take_ahead(buf);
        }
        // Nothing came, or the stream was closed while the read waited:
        // then nothing of what came in reaches `buf`.
        ahead_.reset();
        // With the count cleared, a closed stream reaches the closed error below instead of
        // reporting bytes that were never copied.
        n = 0;
    }
    // Bytes already in buf are reported even if the deadline passed or the stream was closed
    // meanwhile; an error here would lose them.
    if (n > 0) co_return n;
    if (!ec && buf.empty()) co_return size_t{0};
    if (closed_) co_return Error::make("use of closed network connection");
    co_return io_error(ec ? ec : asio::error::eof, timed_out);
}

asio::awaitable<Error> TcpStream::wait_readable() {
    if (closed_) co_return Error::make("use of closed network connection");
    if (rd_.passed()) co_return ErrTimeout();
    // Bytes read ahead no longer make the socket readable, so waiting on it could stall with data
    // at hand.
    if (buffered() > 0) co_return Error();
    std::error_code ec;
    co_await sock_.async_wait(asio::socket_base::wait_read,
                              asio::bind_cancellation_slot(rd_.begin(), asio::redirect_error(asio::use_awaitable, ec)));
    bool timed_out = rd_.end();
    if (closed_) co_return Error::make("use of closed network connection");
    if (ec) co_return io_error(ec, timed_out);
    // The end of the stream also makes a socket readable, so success promises no data; the next
    // read tells which it is.
    co_return Error();
}

Result<size_t> TcpStream::try_read(std::span<uint8_t> buf) {
    if (closed_) return Error::make("use of closed network connection");
    if (rd_.passed()) return ErrTimeout();
    // This has to come before recv, whose 0 for an empty buffer would be taken for the end of the
    // stream.
    if (buf.empty()) return size_t{0};
    if (buffered() > 0) return take_ahead(buf);
    // MSG_DONTWAIT leaves the socket's own mode alone, which Asio manages.
    ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF();
    // An interrupted call counts as nothing yet; data still in the socket makes the next
    // wait_readable complete at once.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return io_error(std::error_code(errno, asio::error::get_system_category()), false);
}

asio::awaitable<Result<size_t>> TcpStream::write(std::span<const uint8_t> buf) {
    if (closed_) co_return Error::make("use of closed network connection");
    if (wr_.passed()) co_return Result<size_t>(0, ErrTimeout());
    std::error_code ec;
    size_t n = co_await asio::async_write(
        sock_, asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(wr_.begin(), asio::redirect_error(asio::use_awaitable, ec)));
    bool timed_out = wr_.end();
    // async_write goes on until all is written or an error stops it. If the deadline passes after
    // 400 of 1000 bytes, the result is 400 with ErrTimeout; if everything went out, a late
    // deadline or close is ignored.
    if (ec) {
        if (closed_) co_return Result<size_t>(n, Error::make("use of closed network connection"));
        co_return Result<size_t>(n, io_error(ec, timed_out));
    }
    co_return n;
}

Error TcpStream::close() {
    if (closed_) return Error::make("use of closed network connection");
    // Set before the socket closes, so that the operations this cancels find the flag when they
    // resume and report the close, not a bare cancellation.
    closed_ = true;
    // What was read ahead stays until the stream goes (a read may still be
    // waiting on its buffer); nothing hands it out after a close.
    std::error_code ec;
    sock_.close(ec);
    return Error();
}

// The kernel takes milliseconds as an unsigned int, so limit has to fit one; zero restores the
// system default.
Error TcpStream::set_user_timeout(std::chrono::milliseconds limit) {
    auto ms = static_cast<unsigned int>(limit.count());
    if (::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0)
        return Error::make(error_text(std::error_code(errno, std::system_category())));
    return Error();
}

bool TcpStream::unanswered() const {
    if (closed_) return false;
    // Zeroed first: a kernel that fills in less of the structure leaves zeros, which read as "not
    // in doubt".
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(const_cast<asio::ip::tcp::socket&>(sock_).native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) !=
        0)
        return false;
    // The retransmit count returns to zero once an ack makes progress, so 2 timeouts give false
    // and a third in a row gives true.
    return info.tcpi_unacked > 0 && info.tcpi_retransmits >= kUnansweredRetransmits;
}

Error TcpStream::close_write() {
    std::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return ec ? Error::make(error_text(ec)) : Error();
}

asio::awaitable<Error> TcpStream::wait_peer_gone() {
    if (closed_) co_return Error::make("use of closed network connection");
    std::error_code ec;
    // Waits for an error condition, not for readability: once its end has been read the socket
    // stays readable, and such a wait would complete at once. Neither deadline applies.
    co_await sock_.async_wait(asio::socket_base::wait_error, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return io_error(ec, false);
    co_return Error();
}

asio::awaitable<void> TcpStream::wait_hangup() {
    std::error_code ec;
    // Bytes read ahead are data the peer sent: past them nothing shows.
    if (buffered() == 0) {
        co_await sock_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        uint8_t b;
        // MSG_PEEK leaves the byte in the socket for the next read.
        ssize_t n = ::recv(sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) co_return;
    }
    // Reached when the peer has sent data, buffered or just peeked at. The timer does not expire,
    // so the wait lasts until cancelled.
    asio::steady_timer forever(ex_, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// network is a view still used after suspension, so the caller keeps its text alive until the dial
// completes.
asio::awaitable<Result<std::shared_ptr<TcpStream>>> dial_tcp(ContextPtr ctx, std::string_view network,
                                                             std::string_view address) {
    std::string addr(address);
    auto fail = [&](const std::string& what) { return errorf("dial {} {}: {}", network, addr, what); };
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
        co_return fail("unknown network " + std::string(network));
    std::string host, port;
    if (!split_host_port(address, host, port)) co_return fail("missing port in address");
    if (ctx->done()) co_return wrapf(ctx->err(), "dial {} {}: {}", network, addr, ctx->err());

    auto ex = co_await asio::this_coro::executor;
    // One signal serves the lookup and each connect in turn, as each binds its slot while it runs.
    asio::cancellation_signal cancel;
    // The context may end from another thread; hop onto our executor first.
    auto cancel_flag = std::make_shared<bool>(false);
    // The posted handler refers to cancel, which lives in this coroutine's frame, and may run
    // after the dial has returned. It therefore tests the shared flag before touching the signal.
    uint64_t reg = ctx->on_done([ex, &cancel, cancel_flag] {
        asio::post(ex, [&cancel, cancel_flag] {
            if (!*cancel_flag) cancel.emit(asio::cancellation_type::terminal);
        });
    });
    // Declared after cancel and so destroyed before it: on every way out the flag is up before the
    // signal goes.
    struct Unregister {
        ContextPtr c;
        uint64_t id;
        std::shared_ptr<bool> flag;
        ~Unregister() {
            *flag = true;
            c->remove(id);
        }
    } unregister{ctx, reg, cancel_flag};

    std::error_code ec;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    // An address literal needs no lookup; the resolver would run it on a
    // thread of its own and cost a round trip through it on every connect.
    if (auto ep = literal_endpoint(network, host, port)) {
        endpoints.push_back(*ep);
    } else {
        asio::ip::tcp::resolver resolver(ex);
        // The port must be a number; a service name such as "http" fails the lookup.
        auto flags = asio::ip::resolver_base::numeric_service;
        asio::ip::tcp::resolver::results_type results;
        if (network == "tcp4")
            results = co_await resolver.async_resolve(
                asio::ip::tcp::v4(), host, port, flags,
                asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
        else if (network == "tcp6")
            results = co_await resolver.async_resolve(
                asio::ip::tcp::v6(), host, port, flags,
                asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
        else
            results = co_await resolver.async_resolve(
                host, port, flags,
                asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
        // Tested before ec, or a lookup cut short by the context would be reported as a failed
        // lookup.
        if (ctx->done()) co_return wrapf(ctx->err(), "dial {} {}: {}", network, addr, ctx->err());
        if (ec) co_return fail("lookup " + host + ": " + error_text(ec));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    Error last;
    for (const auto& endpoint : endpoints) {
        // Each attempt gets a fresh socket, and leaving the loop body closes one that failed.
        asio::ip::tcp::socket sock(ex);
        co_await sock.async_connect(
            endpoint, asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
        // An ended context outranks even a successful connect; the socket then closes as it goes
        // out of scope.
        if (ctx->done()) co_return wrapf(ctx->err(), "dial {} {}: {}", network, addr, ctx->err());
        if (!ec) {
            tune_tcp(sock);
            co_return std::make_shared<TcpStream>(std::move(sock), nullptr, &endpoint);
        }
        // Each failure replaces the one before, so the caller sees the last endpoint's error.
        last = errorf("dial {} {}: connect: {}", network, to_addr(endpoint).text(), error_text(ec));
    }
    // Still unset only if there was no endpoint to try.
    if (!last) last = fail("no suitable address found");
    co_return last;
}

}  // namespace base
