#include "kcp/session.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "base/deadline.h"
#include "base/log.h"
#include "base/tcp.h"
#include "base/text.h"
#include "kcp/engine.h"
#include "kcp/pool.h"
#include "kcp/session_core.h"
#include "net/udp_batch.h"

namespace kcp {

using Clock = std::chrono::steady_clock;

namespace {

// Kept in 64 bits here so that timer expiries convert back exactly; the
// engine sees the low 32 bits, as the wire does.
const Clock::time_point& clock_origin() {
    static const Clock::time_point kOrigin = Clock::now();
    return kOrigin;
}

Clock::time_point clock_time(uint64_t ms) { return clock_origin() + std::chrono::milliseconds(ms); }

// Datagrams one receive takes.
constexpr size_t kRecvBatch = 16;

// The longest a listener's closed session goes on sending what was written
// before the close. A live peer acknowledges a full window within a few
// round trips and a vanished one is found in kPeerGoneAfter; this bounds a
// peer that keeps answering with a closed window.
constexpr uint64_t kLingerLimit = 30000;

uint32_t random_conv() {
    static const bool kReady = sodium_init() >= 0;
    (void)kReady;
    uint8_t b[4];
    randombytes_buf(b, sizeof b);
    return load32(b);
}

std::string errno_text(int err) { return base::error_text(std::error_code(err, std::system_category())); }

base::NetAddr udp_addr(const asio::ip::udp::endpoint& ep) { return base::NetAddr{"udp", ep.address(), ep.port()}; }

}  // namespace

uint64_t clock_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clock_origin()).count());
}

Waker::Waker(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

asio::awaitable<bool> Waker::wait(base::OpDeadline& deadline) {
    std::error_code ec;
    co_await timer_.async_wait(
        asio::bind_cancellation_slot(deadline.begin(), asio::redirect_error(asio::use_awaitable, ec)));
    co_return deadline.end();
}

const base::Error& ErrTimeout() {
    static const base::Error& e = base::named_error(base::Error::wrap("timeout", base::ErrTimeout()));
    return e;
}

const base::Error& ErrPeerGone() {
    static const base::Error& e = base::named_error(base::Error::make("kcp: the peer stopped answering"));
    return e;
}

namespace {

void report_escape(std::exception_ptr ep) {
    if (!ep) return;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        base::log_line(std::string("kcp session task: ") + e.what());
    }
}

}  // namespace

Session::Core::Core(const asio::any_io_executor& executor, asio::ip::udp::socket socket,
                    const asio::ip::udp::endpoint& to, uint32_t conv)
    : Core(executor, std::move(socket), nullptr, to, conv) {
    std::error_code ec;
    local_addr = udp_addr(sock.local_endpoint(ec));
    remote_addr = udp_addr(remote);
}

Session::Core::Core(const asio::any_io_executor& executor, std::shared_ptr<asio::ip::udp::socket> listening_socket,
                    const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& to, uint32_t conv)
    : Core(executor, asio::ip::udp::socket(executor), std::move(listening_socket), to, conv) {
    local_addr = udp_addr(local);
    // A dual-stack listener sees IPv4 clients as mapped addresses; they
    // are printed as the IPv4 addresses they are.
    remote_addr = udp_addr(asio::ip::udp::endpoint(base::unmapped(to.address()), to.port()));
}

Session::Core::Core(const asio::any_io_executor& executor, asio::ip::udp::socket socket,
                    std::shared_ptr<asio::ip::udp::socket> listening_socket, const asio::ip::udp::endpoint& to,
                    uint32_t conv)
    : ex(executor),
      sock(std::move(socket)),
      listening(std::move(listening_socket)),
      fd(listening ? listening->native_handle() : sock.native_handle()),
      remote(to),
      engine(conv, [this](std::span<const uint8_t> d) { queue_datagram(d); }),
      flush_timer(executor),
      readers(executor),
      writers(executor),
      rd(executor),
      wr(executor) {
    tx.reserve(64);
    tx_iov.reserve(64);
}

void Session::Core::start() {
    if (!listening) asio::co_spawn(ex, receive_loop(shared_from_this()), report_escape);
    asio::co_spawn(ex, flush_loop(shared_from_this()), report_escape);
}

void Session::Core::queue_datagram(std::span<const uint8_t> d) {
    OutDatagram dg{BufferPool::global().get(), d.size()};
    std::memcpy(dg.buf.data(), d.data(), d.size());
    tx.push_back(std::move(dg));
}

// Sends all the datagrams of one flush, in one sendmmsg call unless the
// kernel takes only part of them. When the socket's send buffer is full the
// rest are dropped: KCP sees them as lost and resends them, and the one I/O
// thread never blocks.
void Session::Core::transmit() {
    if (tx.empty()) return;
    if (stopped) {
        tx.clear();
        return;
    }
    tx_iov.clear();
    for (auto& d : tx) tx_iov.push_back(iovec{d.buf.data(), d.len});
    int err = 0;
    for (size_t done = 0; done < tx_iov.size();) {
        net::BatchResult sent = sender.send(fd, remote, std::span(tx_iov).subspan(done), send_from);
        done += sent.count;
        if (sent.err != 0) {
            if (sent.err != EAGAIN) err = sent.err;
            break;
        }
    }
    tx.clear();
    if (err != 0 && !write_err) {
        write_err = base::errorf("write udp {}->{}: {}", local_addr.text(), remote_addr.text(), errno_text(err));
        writers.wake();
    }
}

void Session::Core::flush_now() {
    engine.flush(static_cast<uint32_t>(clock_ms()));
    transmit();
    check_peer();
}

bool Session::unanswered() const { return core_->engine.silence() >= kUnansweredAfter; }

void Session::Core::check_peer() {
    if (!engine.peer_gone()) return;
    // A listener forgets the session at once; its owner learns it from the
    // error and closes it.
    report_end();
    bool woke = false;
    if (!read_err) {
        read_err = ErrPeerGone();
        woke = true;
    }
    if (!write_err) {
        write_err = ErrPeerGone();
        woke = true;
    }
    if (!woke) return;
    readers.wake();
    writers.wake();
}

void Session::Core::report_end() {
    if (auto told = std::exchange(on_end, nullptr)) told();
}

void Session::Core::take(std::span<const uint8_t> d, uint32_t now) {
    if (stopped) return;
    engine.input(d, now);
}

void Session::Core::take_done() {
    if (!stopped) wake_after_input();
}

void Session::Core::end(const base::Error& why) {
    if (stopped) return;
    if (closed) {
        finish();
        return;
    }
    stopped = true;
    if (!read_err) read_err = why;
    if (!write_err) write_err = why;
    stop_io();
}

void Session::Core::stop_io() {
    listening.reset();
    fd = -1;
    flush_timer.cancel();
    readers.wake();
    writers.wake();
    report_end();
}

void Session::Core::wake_after_input() {
    if (engine.peek_size() >= 0) readers.wake();
    if (engine.writable()) writers.wake();
}

asio::awaitable<void> Session::Core::receive_loop(std::shared_ptr<Core> self) {
    Core& c = *self;
    net::BatchReceiver receiver(kRecvBatch);
    for (;;) {
        std::error_code ec;
        co_await c.sock.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (c.closed) co_return;
        if (ec) {
            c.read_err = base::errorf("read udp {}: {}", c.local_addr.text(), base::error_text(ec));
            c.readers.wake();
            co_return;
        }
        // The buffers come from the pool for this wake-up and go back after it.
        std::array<Buffer, kRecvBatch> bufs;
        std::array<iovec, kRecvBatch> iov;
        for (size_t i = 0; i < kRecvBatch; i++) {
            bufs[i] = BufferPool::global().get();
            iov[i] = iovec{bufs[i].data(), Buffer::kSize};
        }
        // A few batches per wake-up, then back to the queue of the I/O
        // thread, so one busy session cannot starve the others.
        for (int round = 0; round < 4; round++) {
            net::BatchResult got = receiver.receive(c.sock.native_handle(), iov);
            if (got.err != 0 && got.err != EAGAIN) {
                // Readers get what already arrived first, then this error.
                c.read_err = base::errorf("read udp {}: {}", c.local_addr.text(), errno_text(got.err));
                c.wake_after_input();
                c.readers.wake();
                co_return;
            }
            uint32_t now = static_cast<uint32_t>(clock_ms());
            for (size_t i = 0; i < got.count; i++) {
                std::span<const uint8_t> d(bufs[i].data(), receiver.length(i));
                if (d.size() < kOverhead || !receiver.from(i, c.remote)) continue;
                c.engine.input(d, now);
            }
            if (got.count < kRecvBatch) break;
        }
        c.wake_after_input();
    }
}

asio::awaitable<void> Session::Core::flush_loop(std::shared_ptr<Core> self) {
    Core& c = *self;
    uint64_t next = clock_ms() + kInterval;
    while (!c.stopped) {
        c.flush_timer.expires_at(clock_time(next));
        std::error_code ec;
        co_await c.flush_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (c.stopped) co_return;
        uint64_t now = clock_ms();
        auto now32 = static_cast<uint32_t>(now);
        c.engine.flush(now32);
        c.transmit();
        c.check_peer();
        if (c.closed) {
            if (c.engine.wait_snd() == 0 || c.engine.peer_gone() || now >= c.linger_until) {
                c.finish();
                co_return;
            }
        } else if (c.engine.writable()) {
            c.writers.wake();
        }
        next = now + std::max<int32_t>(1, diff32(c.engine.next_flush(now32), now32));
    }
}

base::Result<size_t> Session::Core::try_read(std::span<uint8_t> buf) {
    for (;;) {
        if (closed) return base::ErrClosedPipe();
        if (rd.passed()) return ErrTimeout();
        if (buf.empty()) return size_t{0};
        if (pending_at < pending.size()) {
            size_t n = std::min(buf.size(), pending.size() - pending_at);
            std::memcpy(buf.data(), pending.data() + pending_at, n);
            pending_at += n;
            return n;
        }
        int size = engine.peek_size();
        if (size == 0) {
            // An empty message carries nothing a stream could hand out.
            engine.recv({});
            continue;
        }
        if (size > 0) {
            auto n = static_cast<size_t>(size);
            if (buf.size() >= n) {
                engine.recv(buf);
                return n;
            }
            pending.resize(n);
            engine.recv(pending);
            std::memcpy(buf.data(), pending.data(), buf.size());
            pending_at = buf.size();
            return buf.size();
        }
        if (read_err) return read_err;
        return size_t{0};
    }
}

asio::awaitable<base::Result<size_t>> Session::Core::read(std::span<uint8_t> buf) {
    auto self = shared_from_this();
    for (;;) {
        auto r = try_read(buf);
        if (!r.ok() || r.value() > 0 || buf.empty()) co_return r;
        bool timed_out = co_await readers.wait(rd);
        if (timed_out && !closed) co_return ErrTimeout();
    }
}

asio::awaitable<base::Error> Session::Core::wait_readable() {
    auto self = shared_from_this();
    for (;;) {
        if (closed) co_return base::ErrClosedPipe();
        if (rd.passed()) co_return ErrTimeout();
        // Empty messages would make the session look readable with nothing
        // to read; they carry nothing, so they go here.
        while (engine.peek_size() == 0) engine.recv({});
        if (pending_at < pending.size() || engine.peek_size() > 0 || read_err) co_return base::Error();
        bool timed_out = co_await readers.wait(rd);
        if (timed_out && !closed) co_return ErrTimeout();
    }
}

asio::awaitable<base::Result<size_t>> Session::Core::write(std::span<const uint8_t> buf) {
    auto self = shared_from_this();
    for (;;) {
        if (closed) co_return base::Result<size_t>(0, base::ErrClosedPipe());
        if (write_err) co_return base::Result<size_t>(0, write_err);
        if (wr.passed()) co_return base::Result<size_t>(0, ErrTimeout());
        if (buf.empty()) co_return size_t{0};
        if (engine.writable()) break;
        bool timed_out = co_await writers.wait(wr);
        if (timed_out && !closed) co_return base::Result<size_t>(0, ErrTimeout());
    }
    for (size_t at = 0; at < buf.size(); at += kMss)
        engine.send(buf.subspan(at, std::min<size_t>(kMss, buf.size() - at)));
    flush_now();
    co_return buf.size();
}

base::Error Session::Core::close() {
    if (closed) return base::ErrClosedPipe();
    closed = true;
    flush_now();
    if (listening && !stopped && engine.wait_snd() > 0 && !engine.peer_gone()) {
        // KCP has no end of stream, and a relay closes its session right
        // after the last write: dropped now, that write would never reach
        // the client. The session goes on sending and taking acks until all
        // is acknowledged, the peer is gone, or kLingerLimit has passed.
        linger_until = clock_ms() + kLingerLimit;
        readers.wake();
        writers.wake();
        return base::Error();
    }
    std::error_code ec = finish();
    if (ec) return base::errorf("close udp {}: {}", local_addr.text(), base::error_text(ec));
    return base::Error();
}

std::error_code Session::Core::finish() {
    stopped = true;
    engine.release();
    std::error_code ec;
    sock.close(ec);
    stop_io();
    return ec;
}

base::Result<std::shared_ptr<Session>> Session::open(const asio::any_io_executor& ex,
                                                     const asio::ip::udp::endpoint& remote) {
    bool v4 = remote.address().is_v4();
    const char* network = v4 ? "udp4" : "udp";
    asio::ip::udp::socket sock(ex);
    std::error_code ec;
    sock.open(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (ec) return base::errorf("listen {}: socket: {}", network, base::error_text(ec));
    if (!v4) sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock.bind(asio::ip::udp::endpoint(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) return base::errorf("listen {}: bind: {}", network, base::error_text(ec));
    auto core = std::make_shared<Core>(ex, std::move(sock), remote, random_conv());
    core->start();
    return std::make_shared<Session>(std::move(core));
}

Session::~Session() {
    // The last owner may let go from any thread; closing belongs on the
    // session's executor.
    asio::post(core_->ex, [core = core_] {
        if (!core->closed) core->close();
    });
}

asio::awaitable<base::Result<size_t>> Session::read(std::span<uint8_t> buf) { return core_->read(buf); }
asio::awaitable<base::Error> Session::wait_readable() { return core_->wait_readable(); }
base::Result<size_t> Session::try_read(std::span<uint8_t> buf) { return core_->try_read(buf); }
asio::awaitable<base::Result<size_t>> Session::write(std::span<const uint8_t> buf) { return core_->write(buf); }
base::Error Session::close() { return core_->close(); }
base::NetAddr Session::local_addr() const { return core_->local_addr; }
base::NetAddr Session::remote_addr() const { return core_->remote_addr; }
void Session::set_read_deadline(base::Deadline d) { core_->rd.set(d); }
void Session::set_write_deadline(base::Deadline d) { core_->wr.set(d); }
asio::any_io_executor Session::executor() const { return core_->ex; }
uint32_t Session::conv() const { return core_->engine.conv(); }

}  // namespace kcp
