#include "kcp/listener.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "kcp/pool.h"
#include "kcp/segment.h"
#include "kcp/session_core.h"
#include "net/udp_batch.h"

namespace kcp {

namespace {

// Datagrams one receive takes, and receives per wake-up before the thread
// turns to its other work.
constexpr size_t kRecvBatch = 32;
constexpr int kRoundsPerWake = 8;
// Batches on their way to one session's thread and not yet back. A session
// whose thread falls this far behind loses what comes meanwhile, which KCP
// resends; the queue toward it stays bounded.
constexpr size_t kMaxBatchesOut = 64;
// How long the source and conversation of a session that has ended are
// remembered. Its client is not told and may still resend its first window
// (all that a short session ever sent): that must not open a second session
// that waits for data which never comes, while the client's dead-peer check
// sees its pushes acknowledged and never fires.
constexpr uint64_t kEndedMemory = 60000;
// Many sessions share the socket, so its queues get more room than the
// kernel's default; the kernel caps it at its own maximum.
constexpr int kSocketBuffer = 4 << 20;

using Core = Session::Core;

struct Key {
    asio::ip::udp::endpoint from;
    uint32_t conv = 0;
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    size_t operator()(const Key& k) const {
        uint64_t h = 0xcbf29ce484222325ull ^ (uint64_t(k.conv) << 16 | k.from.port());
        auto mix = [&h](const uint8_t* p, size_t n) {
            for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
        };
        if (k.from.address().is_v4()) {
            auto b = k.from.address().to_v4().to_bytes();
            mix(b.data(), b.size());
        } else {
            auto b = k.from.address().to_v6().to_bytes();
            mix(b.data(), b.size());
        }
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// What a receive round has gathered for a session on another thread.
struct Batch {
    std::vector<Buffer> bufs;
    std::vector<size_t> lens;
};

struct Entry {
    std::shared_ptr<Core> core;
    size_t batches_out = 0;
};

base::NetAddr udp_addr(const asio::ip::udp::endpoint& ep) {
    return base::NetAddr{"udp", base::unmapped(ep.address()), ep.port()};
}

// Why a datagram from an unknown source and conversation opens no session,
// or nullptr when it does. It has to be whole KCP (every segment of the
// same conversation, a known command, its data inside the datagram) and
// begin with a push inside the first receive window: what a client's first
// flushes send, resends of them included.
const char* refuse_opening(std::span<const uint8_t> d, uint32_t conv) {
    const uint8_t* p = d.data();
    size_t left = d.size();
    bool first = true;
    while (left > 0) {
        if (left < kOverhead) return "not KCP";
        SegmentHeader h = decode_header(p);
        if (h.conv != conv || h.cmd < kCmdPush || h.cmd > kCmdWins || h.len > left - kOverhead ||
            (h.cmd == kCmdPush && h.frg >= kRcvWnd))
            return "not KCP";
        if (first && (h.cmd != kCmdPush || h.sn >= kRcvWnd)) return "for no session";
        first = false;
        p += kOverhead + h.len;
        left -= kOverhead + h.len;
    }
    return nullptr;
}

void report_escape(std::exception_ptr ep) {
    if (!ep) return;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        base::log_line(std::string("kcp listener task: ") + e.what());
    }
}

}  // namespace

const base::Error& ErrListenerClosed() {
    static const base::Error& e = base::named_error(base::Error::make("kcp: the listener closed"));
    return e;
}

struct Listener::State : std::enable_shared_from_this<Listener::State> {
    State(const asio::any_io_executor& executor, asio::ip::udp::socket s, ListenerLimits lim)
        : ex(executor),
          sock(std::make_shared<asio::ip::udp::socket>(std::move(s))),
          limits(lim),
          accept_wake(executor, asio::steady_timer::time_point::max()) {
        std::error_code ec;
        local = sock->local_endpoint(ec);
        addr = udp_addr(local);
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<State> self);
    void route(const asio::ip::udp::endpoint& from, const asio::ip::address& reached, Buffer& slot, size_t len);
    Entry* open(const Key& key, const asio::ip::address& reached, std::span<const uint8_t> d);
    void send_batches();
    void batch_back(const Key& key, const Core* core, std::unique_ptr<Batch> batch);
    void forget(const Key& key, const Core* core);
    bool ended_lately(const Key& key);
    void drop(const char* why, const asio::ip::udp::endpoint& from);
    void end_all(const base::Error& why);
    void shut();

    asio::any_io_executor ex;
    std::shared_ptr<asio::ip::udp::socket> sock;
    asio::ip::udp::endpoint local;
    base::NetAddr addr;
    ListenerLimits limits;
    // Bound to a wildcard address: each datagram says which local address
    // it was sent to, and its session answers from that one.
    bool wildcard = false;

    std::unordered_map<Key, Entry, KeyHash> sessions;
    std::deque<std::shared_ptr<Core>> backlog;
    // Keys of sessions that ended in the last kEndedMemory, with when; at
    // most limits.sessions of them, the oldest let go first.
    std::unordered_map<Key, uint64_t, KeyHash> ended;
    std::deque<std::pair<uint64_t, Key>> ended_order;
    asio::steady_timer accept_wake;
    bool closed = false;
    base::Error failed;

    // Of the receive round under way: the sessions on this thread that took
    // datagrams, and the batches for the others.
    std::vector<Core*> fed_here;
    std::vector<std::pair<Entry*, std::unique_ptr<Batch>>> outgoing;
    std::vector<Key> outgoing_keys;
    std::vector<std::unique_ptr<Batch>> spare;
};

void Listener::State::drop(const char* why, const asio::ip::udp::endpoint& from) {
    // The kind folds each reason on its own, whatever the source.
    base::log_folded(std::string("kcp listener drop: ") + why,
                     fmt::format("kcp listener {}: dropped a datagram from {}: {}", addr.text(),
                                 base::endpoint_text(base::unmapped(from)), why));
}

Entry* Listener::State::open(const Key& key, const asio::ip::address& reached, std::span<const uint8_t> d) {
    if (const char* why = refuse_opening(d, key.conv)) {
        drop(why, key.from);
        return nullptr;
    }
    if (sessions.size() >= limits.sessions) {
        drop("too many sessions", key.from);
        return nullptr;
    }
    if (backlog.size() >= limits.backlog) {
        drop("accept backlog full", key.from);
        return nullptr;
    }
    auto placed = base::place_connection();
    auto at = reached.is_unspecified() ? local : asio::ip::udp::endpoint(reached, local.port());
    auto core = std::make_shared<Core>(placed->executor(), sock, at, key.from, key.conv);
    core->send_from = reached;
    core->placement = std::move(placed);
    core->on_end = [weak = weak_from_this(), key, raw = core.get(), lex = ex] {
        asio::post(lex, [weak, key, raw] {
            if (auto st = weak.lock()) st->forget(key, raw);
        });
    };
    core->start();
    auto [it, inserted] = sessions.emplace(key, Entry{core});
    backlog.push_back(std::move(core));
    accept_wake.cancel();
    return &it->second;
}

void Listener::State::route(const asio::ip::udp::endpoint& from, const asio::ip::address& reached, Buffer& slot,
                            size_t len) {
    if (len < kOverhead) {
        drop("shorter than a KCP header", from);
        return;
    }
    std::span<const uint8_t> d(slot.data(), len);
    Key key{from, load32(slot.data())};
    auto it = sessions.find(key);
    if (it == sessions.end() && ended_lately(key)) {
        drop("for a session that has ended", from);
        return;
    }
    Entry* e = it != sessions.end() ? &it->second : open(key, reached, d);
    if (!e) return;
    Core* core = e->core.get();
    if (core->ex == ex) {
        // A session on the listener's own thread takes it at once.
        core->take(d, static_cast<uint32_t>(clock_ms()));
        if (std::find(fed_here.begin(), fed_here.end(), core) == fed_here.end()) fed_here.push_back(core);
        return;
    }
    Batch* batch = nullptr;
    for (auto& [entry, b] : outgoing)
        if (entry == e) batch = b.get();
    if (!batch) {
        if (e->batches_out >= kMaxBatchesOut) {
            drop("its session's thread is behind", from);
            return;
        }
        std::unique_ptr<Batch> b;
        if (spare.empty()) {
            b = std::make_unique<Batch>();
            b->bufs.reserve(kRecvBatch);
            b->lens.reserve(kRecvBatch);
        } else {
            b = std::move(spare.back());
            spare.pop_back();
        }
        batch = b.get();
        outgoing.emplace_back(e, std::move(b));
        outgoing_keys.push_back(key);
    }
    batch->bufs.push_back(std::move(slot));
    batch->lens.push_back(len);
}

void Listener::State::send_batches() {
    for (Core* core : fed_here) core->take_done();
    fed_here.clear();
    for (size_t i = 0; i < outgoing.size(); i++) {
        Entry* e = outgoing[i].first;
        e->batches_out++;
        asio::post(e->core->ex, [core = e->core, batch = std::move(outgoing[i].second), key = outgoing_keys[i],
                                 weak = weak_from_this(), lex = ex]() mutable {
            auto now = static_cast<uint32_t>(clock_ms());
            for (size_t k = 0; k < batch->bufs.size(); k++)
                core->take(std::span<const uint8_t>(batch->bufs[k].data(), batch->lens[k]), now);
            core->take_done();
            // The buffers go back to the pool of the thread that took them
            // from it, which needs no lock there.
            asio::post(lex, [weak, key, raw = core.get(), batch = std::move(batch)]() mutable {
                if (auto st = weak.lock()) st->batch_back(key, raw, std::move(batch));
            });
        });
    }
    outgoing.clear();
    outgoing_keys.clear();
}

void Listener::State::batch_back(const Key& key, const Core* core, std::unique_ptr<Batch> batch) {
    batch->bufs.clear();
    batch->lens.clear();
    spare.push_back(std::move(batch));
    auto it = sessions.find(key);
    if (it != sessions.end() && it->second.core.get() == core && it->second.batches_out > 0) it->second.batches_out--;
}

void Listener::State::forget(const Key& key, const Core* core) {
    auto it = sessions.find(key);
    if (it == sessions.end() || it->second.core.get() != core) return;
    auto gone = std::move(it->second.core);
    sessions.erase(it);
    uint64_t now = clock_ms();
    ended[key] = now;
    ended_order.emplace_back(now, key);
    ended_lately(key);  // lets the oldest go
    auto waiting = std::find(backlog.begin(), backlog.end(), gone);
    if (waiting != backlog.end()) backlog.erase(waiting);
    // Its timers belong to its own thread's context; the last reference is
    // let go there.
    auto session_ex = gone->ex;
    asio::post(session_ex, [last = std::move(gone)] {});
}

bool Listener::State::ended_lately(const Key& key) {
    uint64_t now = clock_ms();
    while (!ended_order.empty() &&
           (ended_order.front().first + kEndedMemory <= now || ended_order.size() > limits.sessions)) {
        auto& [at, old] = ended_order.front();
        auto it = ended.find(old);
        if (it != ended.end() && it->second == at) ended.erase(it);
        ended_order.pop_front();
    }
    return ended.count(key) > 0;
}

void Listener::State::end_all(const base::Error& why) {
    for (auto& [key, e] : sessions) {
        auto session_ex = e.core->ex;
        asio::post(session_ex, [core = std::move(e.core), why] { core->end(why); });
    }
    sessions.clear();
    backlog.clear();
    accept_wake.cancel();
}

void Listener::State::shut() {
    closed = true;
    std::error_code ec;
    sock->cancel(ec);
    end_all(ErrListenerClosed());
    // The descriptor closes once no session can send on it any more: here,
    // or when the last of them has taken its end.
    sock.reset();
}

asio::awaitable<void> Listener::State::read_loop(std::shared_ptr<State> self) {
    State& st = *self;
    net::BatchReceiver receiver(
        kRecvBatch, st.wildcard ? net::BatchReceiver::Destinations::kOn : net::BatchReceiver::Destinations::kOff);
    std::array<Buffer, kRecvBatch> slots;
    std::array<iovec, kRecvBatch> iov{};
    for (;;) {
        std::error_code ec;
        co_await st.sock->async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (st.closed) co_return;
        if (ec) {
            st.failed = base::errorf("read udp {}: {}", st.addr.text(), base::error_text(ec));
            base::log_line(st.failed.text());
            st.end_all(st.failed);
            co_return;
        }
        for (int round = 0; round < kRoundsPerWake; round++) {
            // Slots whose datagram went to another thread are filled again.
            for (size_t i = 0; i < kRecvBatch; i++) {
                if (!slots[i]) slots[i] = BufferPool::global().get();
                iov[i] = iovec{slots[i].data(), Buffer::kSize};
            }
            net::BatchResult got = receiver.receive(st.sock->native_handle(), iov);
            if (got.err != 0 && got.err != EAGAIN) {
                // Such errors concern one datagram (a truncated read, a
                // queued ICMP error); the next wait goes on.
                base::logf_folded("kcp listener {}: receive: {}", st.addr.text(),
                                  base::error_text(std::error_code(got.err, std::system_category())));
                break;
            }
            for (size_t i = 0; i < got.count; i++)
                st.route(receiver.source(i), receiver.destination(i), slots[i], receiver.length(i));
            st.send_batches();
            if (got.count < kRecvBatch) break;
        }
    }
}

Listener::Listener(std::shared_ptr<State> st) : st_(std::move(st)) {}

Listener::~Listener() {
    // The last owner may let go on any thread; the listener's state belongs
    // to its executor.
    asio::post(st_->ex, [st = st_] {
        if (!st->closed) st->shut();
    });
}

base::Result<std::shared_ptr<Listener>> Listener::listen_on(const asio::any_io_executor& ex,
                                                            const asio::ip::udp::endpoint& ep, const std::string& text,
                                                            ListenerLimits limits) {
    asio::ip::udp::socket s(ex);
    std::error_code ec;
    const char* step = "socket";
    s.open(ep.protocol(), ec);
    if (!ec) {
        if (ep.address().is_v6() && ep.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
        s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
        s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
        ec.clear();
        step = "bind";
        s.bind(ep, ec);
    }
    if (!ec) s.non_blocking(true, ec);
    if (ec) return base::errorf("listen udp {}: {}: {}", text, step, base::error_text(ec));
    // Without the kernel's word on where a datagram went, replies leave
    // from the routed address as before.
    bool wildcard = ep.address().is_unspecified() && net::report_destinations(s.native_handle()) == 0;
    auto st = std::make_shared<State>(ex, std::move(s), limits);
    st->wildcard = wildcard;
    asio::co_spawn(ex, State::read_loop(st), report_escape);
    return std::make_shared<Listener>(std::move(st));
}

asio::awaitable<base::Result<std::shared_ptr<Listener>>> Listener::listen(std::string address, ListenerLimits limits) {
    std::string host, port;
    if (!base::split_host_port(address, host, port))
        co_return base::errorf("listen udp {}: address {}: missing port in address", address, address);
    if (!base::listen_port_ok(port)) co_return base::errorf("listen udp {}: address {}: invalid port", address, port);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::resolver resolver(ex);
    std::error_code ec;
    auto results = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::passive,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::errorf("listen udp {}: lookup {}: {}", address, host, base::error_text(ec));
    // An empty host listens on both families through the IPv6 wildcard; a
    // name takes its first IPv4 address if it has one.
    bool want_v6 = host.empty();
    for (const auto& r : results)
        if (r.endpoint().address().is_v6() == want_v6) co_return listen_on(ex, r.endpoint(), address, limits);
    for (const auto& r : results) co_return listen_on(ex, r.endpoint(), address, limits);
    co_return base::errorf("listen udp {}: lookup {}: no such host", address, host);
}

asio::awaitable<base::Result<base::StreamPtr>> Listener::accept() {
    auto st = st_;
    for (;;) {
        if (st->closed) co_return ErrListenerClosed();
        if (st->failed) co_return st->failed;
        if (!st->backlog.empty()) {
            auto core = std::move(st->backlog.front());
            st->backlog.pop_front();
            co_return base::StreamPtr(std::make_shared<Session>(std::move(core)));
        }
        std::error_code ec;
        co_await st->accept_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

base::Error Listener::close() {
    if (st_->closed) return ErrListenerClosed();
    st_->shut();
    return base::Error();
}

base::NetAddr Listener::addr() const { return st_->addr; }
asio::any_io_executor Listener::executor() const { return st_->ex; }
size_t Listener::session_count() const { return st_->sessions.size(); }

}  // namespace kcp
