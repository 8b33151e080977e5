// Our KCP listener against kcp-go's client (Debian's package, the library a
// user's other KCP programs run) and against our own client, with the far
// end's exchange (far_end.h) served on each accepted session; and what it
// does with datagrams it must not take, with its limits, with clients that
// vanish, and when it closes.
#include "kcp/listener.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "fake_peer.h"
#include "far_end.h"
#include "kcp/segment.h"
#include "kcp/session.h"
#include "peers/kcp_peer/kcp_peer.h"
#include "support/lossy_udp.h"
#include "support/netns.h"
#include "support/process_log.h"
#include "transfer.h"
#include "wire.h"

using namespace std::chrono_literals;
using kcptest::Bytes;
using kcptest::FakePeer;
using kcptest::pattern_digest;
using kcptest::Seg;
using ListenerPtr = std::shared_ptr<kcp::Listener>;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Runs `aw` on `ex` and waits for it on the test's thread.
template <typename T>
T run_on(const asio::any_io_executor& ex, asio::awaitable<T> aw) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(ex, std::move(aw), [&done](std::exception_ptr ep, T value) {
        if (ep) done.set_exception(ep);
        else done.set_value(std::move(value));
    });
    return fut.get();
}

ListenerPtr listen(const std::string& address, kcp::ListenerLimits limits = {}) {
    auto r = base::block_on(kcp::Listener::listen(address, limits));
    if (!r.ok()) ADD_FAILURE() << address << ": " << r.error().text();
    return r.ok() ? r.value() : nullptr;
}

std::string loopback_address(const ListenerPtr& l) { return "127.0.0.1:" + std::to_string(l->addr().port); }

size_t session_count(const ListenerPtr& l) {
    return base::block_on([&]() -> asio::awaitable<size_t> { co_return l->session_count(); }());
}

// Waits (bounded) until the listener routes to `n` sessions.
bool wait_sessions(const ListenerPtr& l, size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (session_count(l) != n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// accept() with a time limit: a session, or none when nothing came.
base::StreamPtr accept_within(const ListenerPtr& l, std::chrono::milliseconds limit) {
    return base::block_on([&]() -> asio::awaitable<base::StreamPtr> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto got = co_await (l->accept() || timer.async_wait(asio::use_awaitable));
        if (got.index() != 0) co_return nullptr;
        auto& r = std::get<0>(got);
        co_return r.ok() ? r.value() : nullptr;
    }());
}

base::Error close_listener(const ListenerPtr& l) {
    return base::block_on([&]() -> asio::awaitable<base::Error> { co_return l->close(); }());
}

// What the sessions of an ExchangeServer did: per index, the digest of the
// upload (or what went wrong) and the thread that served it.
class Records {
public:
    void put(uint64_t index, const std::string& digest) {
        std::lock_guard lk(mu_);
        digests_[index] = digest;
        cv_.notify_all();
    }
    void served_on(std::thread::id id) {
        std::lock_guard lk(mu_);
        threads_.insert(id);
    }
    std::string wait_digest(uint64_t index, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return digests_.count(index) > 0; });
        auto it = digests_.find(index);
        return it == digests_.end() ? "" : it->second;
    }
    size_t threads() {
        std::lock_guard lk(mu_);
        return threads_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint64_t, std::string> digests_;
    std::set<std::thread::id> threads_;
};

// The far end's side of the exchange on one accepted session, on the
// session's own thread.
asio::awaitable<void> serve_exchange(base::StreamPtr s, std::shared_ptr<Records> rec) {
    using namespace asio::experimental::awaitable_operators;
    rec->served_on(std::this_thread::get_id());
    uint8_t hdr[16];
    if (auto e = co_await base::read_full(*s, hdr)) co_return;
    uint64_t index = 0, size = 0;
    for (int i = 7; i >= 0; i--) index = index << 8 | hdr[i];
    for (int i = 15; i >= 8; i--) size = size << 8 | hdr[i];
    auto writer = [&]() -> asio::awaitable<std::string> {
        kcptest::Pattern p(kcptest::down_seed(index));
        std::vector<uint8_t> buf(32768);
        for (uint64_t left = size; left > 0;) {
            size_t k = std::min<uint64_t>(left, buf.size());
            p.fill(buf.data(), k);
            auto w = co_await s->write(std::span<const uint8_t>(buf.data(), k));
            if (!w.ok()) co_return "write: " + w.error().text();
            left -= k;
        }
        co_return "";
    };
    auto reader = [&]() -> asio::awaitable<std::string> {
        kcptest::Sha256 h;
        std::vector<uint8_t> buf(65536);
        for (uint64_t got = 0; got < size;) {
            auto r = co_await s->read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), size - got)));
            if (!r.ok()) co_return "read at " + std::to_string(got) + ": " + r.error().text();
            h.add(buf.data(), r.value());
            got += r.value();
        }
        co_return h.hex();
    };
    auto [werr, digest] = co_await (writer() && reader());
    if (!werr.empty()) digest = werr;
    co_await s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("K"), 1));
    rec->served_on(std::this_thread::get_id());
    rec->put(index, digest);
    // Closing now would drop what still waits for the client's acks; the
    // session stays until its listener ends it.
    for (uint8_t b = 0;;)
        if (!(co_await s->read(std::span<uint8_t>(&b, 1))).ok()) break;
    s->close();
}

// A listener whose every session is handed to `serve` on its own thread.
class Served {
public:
    using Handler = std::function<asio::awaitable<void>(base::StreamPtr)>;
    Served(ListenerPtr l, Handler serve) : l_(std::move(l)) { base::spawn(accept_loop(l_, std::move(serve), ended_)); }
    ~Served() {
        close_listener(l_);
        ended_->get_future().wait_for(10s);
    }
    const ListenerPtr& listener() const { return l_; }

private:
    static asio::awaitable<void> accept_loop(ListenerPtr listener, Handler handler,
                                             std::shared_ptr<std::promise<void>> ended) {
        for (;;) {
            auto r = co_await listener->accept();
            if (!r.ok()) break;
            base::spawn_on(r.value()->executor(), handler(r.value()));
        }
        ended->set_value();
    }

    ListenerPtr l_;
    std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
};

Seg opening_push(uint32_t conv, const std::string& data = "hello") {
    Seg s;
    s.conv = conv;
    s.cmd = kcp::kCmdPush;
    s.data = data;
    return s;
}

std::string peer_text(const FakePeer& p) { return "127.0.0.1:" + std::to_string(p.port()); }

}  // namespace

// kcp-go's clients, several at once, through our listener with sessions
// spread over the I/O threads: byte-exact both ways, a conversation each.
TEST(KcpListener, KcpGoClientsByteExact) {
    auto rec = std::make_shared<Records>();
    Served srv(listen("127.0.0.1:0"), [rec](base::StreamPtr s) { return serve_exchange(std::move(s), rec); });
    const uint64_t size = 2 * kMiB;
    constexpr int kSessions = 8;
    auto t0 = std::chrono::steady_clock::now();
    auto runs = peers::run_kcp_exchange(loopback_address(srv.listener()), size, kSessions, 0, 150s);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::set<uint32_t> convs;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.index);
        ASSERT_TRUE(run.ok) << run.error;
        EXPECT_EQ(run.down_digest, pattern_digest(kcptest::down_seed(run.index), size)) << "kcp-go read";
        EXPECT_EQ(rec->wait_digest(run.index, 10s), pattern_digest(kcptest::up_seed(run.index), size)) << "we read";
        convs.insert(run.conv);
    }
    EXPECT_EQ(convs.size(), size_t(kSessions));
    if (base::io_threads() > 1) {
        EXPECT_GT(rec->threads(), 1u) << "every session on one thread";
    }
    std::printf("%d kcp-go sessions, %.0f KiB each way each, in %.1f s, served on %zu threads\n", kSessions,
                double(size) / 1024, took, rec->threads());
}

// Our own client, as corvane-client dials: on loopback, on a wildcard
// listener that sees IPv4 clients as mapped IPv6 addresses, and through a
// path that loses, duplicates and reorders.
TEST(KcpListener, OurClientByteExact) {
    struct Row {
        const char* name;
        const char* listen;
        uint64_t size;
        bool lossy;
    };
    const Row rows[] = {
        {"loopback", "127.0.0.1:0", 2 * kMiB, false},
        {"dual-stack wildcard", ":0", 256 * 1024, false},
        {"lossy path", "127.0.0.1:0", 256 * 1024, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto rec = std::make_shared<Records>();
        Served srv(listen(row.listen), [rec](base::StreamPtr s) { return serve_exchange(std::move(s), rec); });
        std::unique_ptr<testsupport::LossyUdp> shim;
        std::string address = loopback_address(srv.listener());
        if (row.lossy) {
            shim = std::make_unique<testsupport::LossyUdp>(
                srv.listener()->addr().port,
                testsupport::LossyUdp::Odds{.loss_pct = 10, .dup_pct = 5, .delay_pct = 10, .delay_max_ms = 40}, 1717);
            address = shim->address();
        }
        auto o = base::block_on(kcptest::transfer(address, 0, row.size, 150s));
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.down_digest, pattern_digest(kcptest::down_seed(0), row.size)) << "our client read";
        EXPECT_EQ(rec->wait_digest(0, 10s), pattern_digest(kcptest::up_seed(0), row.size)) << "the listener read";
        if (shim) {
            auto c = shim->counts();
            EXPECT_GT(c.lost, 0u);
            EXPECT_GT(c.duplicated, 0u);
        }
        std::printf("%s: %.0f KiB each way in %.1f s\n", row.name, double(row.size) / 1024, o.seconds);
    }
}

// Datagrams that must not open a session: each is dropped with its own log
// line, the listener makes no session for it and serves the next client;
// a good opening from the same socket is then answered from the listening
// port itself.
TEST(KcpListener, BadDatagramsAreDroppedWithALine) {
    auto conv_of = [](uint32_t i) { return 0x5eed0000u + i; };
    struct Row {
        const char* name;
        Bytes d;
        const char* why;
    };
    Bytes random_bytes(200);
    for (size_t i = 0; i < random_bytes.size(); i++) random_bytes[i] = static_cast<uint8_t>(i * 151 + 7);
    random_bytes[4] = 0;  // no command byte could be this
    Seg lying = opening_push(conv_of(3), "ten bytes.");
    lying.len_override = 100;
    Bytes trailing = kcptest::datagram({opening_push(conv_of(4))});
    trailing.insert(trailing.end(), 7, 0xab);
    Seg unknown = opening_push(conv_of(6));
    unknown.cmd = 85;
    Seg ack = opening_push(conv_of(7), "");
    ack.cmd = kcp::kCmdAck;
    Seg late = opening_push(conv_of(8));
    late.sn = kcp::kRcvWnd;
    Seg ask = opening_push(conv_of(9), "");
    ask.cmd = kcp::kCmdWask;
    Seg long_run = opening_push(conv_of(10));
    long_run.frg = kcp::kRcvWnd;
    const Row rows[] = {
        {"empty", {}, "shorter than a KCP header"},
        {"23 bytes", Bytes(23, 0x51), "shorter than a KCP header"},
        {"random bytes", random_bytes, "not KCP"},
        {"data runs past the end", kcptest::datagram({lying}), "not KCP"},
        {"bytes after the last segment", trailing, "not KCP"},
        {"a second conversation inside", kcptest::datagram({opening_push(conv_of(5)), opening_push(conv_of(55))}),
         "not KCP"},
        {"unknown command", kcptest::datagram({unknown}), "not KCP"},
        {"more fragments than a window", kcptest::datagram({long_run}), "not KCP"},
        {"an ack", kcptest::datagram({ack}), "for no session"},
        {"a push past the first window", kcptest::datagram({late}), "for no session"},
        {"a window ask", kcptest::datagram({ask}), "for no session"},
    };
    testsupport::ProcessLog log;
    ASSERT_TRUE(log.ok());
    auto l = listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    FakePeer peer;
    const std::string prefix = "kcp listener " + loopback_address(l) + ": dropped a datagram from " + peer_text(peer) +
                               ": ";
    // Lines of one reason fold within a second; a row waits that out so
    // that its own line is written at once.
    std::map<std::string, std::chrono::steady_clock::time_point> last;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (last.count(row.why)) std::this_thread::sleep_until(last[row.why] + 1100ms);
        last[row.why] = std::chrono::steady_clock::now();
        size_t before = log.text().size();
        peer.send_to(l->addr().port, row.d);
        std::string line = prefix + row.why + "\n";
        auto until = std::chrono::steady_clock::now() + 3s;
        while (log.text().find(line, before) == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_NE(log.text().find(line, before), std::string::npos) << "wanted: " << line << "got: " << log.text();
        EXPECT_FALSE(peer.recv(50ms)) << "answered";
        EXPECT_EQ(session_count(l), 0u);
    }
    EXPECT_FALSE(accept_within(l, 100ms));

    // The fixture itself opens a session when the datagram is good, and the
    // answer comes from the port the client sent to.
    peer.send_to(l->addr().port, kcptest::datagram({opening_push(conv_of(99))}));
    auto s = accept_within(l, 3s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->remote_addr().text(), peer_text(peer));
    auto reply = peer.recv(1s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(reply->from).sin_port), l->addr().port);
    auto segs = kcptest::parse(reply->d);
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].conv, conv_of(99));
    EXPECT_EQ(segs[0].cmd, kcp::kCmdAck);
    auto got = run_on(s->executor(), [](base::StreamPtr st) -> asio::awaitable<std::string> {
        std::string buf(16, '\0');
        auto r = co_await st->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
        co_return r.ok() ? buf.substr(0, r.value()) : r.error().text();
    }(s));
    EXPECT_EQ(got, "hello");
    run_on(s->executor(), [](base::StreamPtr st) -> asio::awaitable<int> {
        st->close();
        co_return 0;
    }(s));
    close_listener(l);
}

// The accept backlog and the session count are bounded: openings beyond
// them are dropped with a line until an accept or an ended session makes
// room, and a dropped client's resend then gets in.
TEST(KcpListener, LimitsHoldUntilThereIsRoom) {
    testsupport::ProcessLog log;
    auto l = listen("127.0.0.1:0", {.backlog = 2, .sessions = 3});
    ASSERT_TRUE(l);
    FakePeer peer;
    auto open = [&](uint32_t conv) { peer.send_to(l->addr().port, kcptest::datagram({opening_push(conv)})); };
    const std::string prefix = "kcp listener " + loopback_address(l) + ": dropped a datagram from " + peer_text(peer) +
                               ": ";
    auto logged = [&](const std::string& why) {
        auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            if (log.text().find(prefix + why + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    open(1);
    open(2);
    ASSERT_TRUE(wait_sessions(l, 2, 3s));
    open(3);
    EXPECT_TRUE(logged("accept backlog full"));
    EXPECT_EQ(session_count(l), 2u);

    auto conv_of = [](const base::StreamPtr& s) { return std::dynamic_pointer_cast<kcp::Session>(s)->conv(); };
    std::vector<base::StreamPtr> accepted;
    auto accept_one = [&] {
        auto s = accept_within(l, 1s);
        if (s) accepted.push_back(s);
        return s ? conv_of(s) : 0;
    };
    EXPECT_EQ(accept_one(), 1u);
    open(3);  // its resend
    ASSERT_TRUE(wait_sessions(l, 3, 3s));
    EXPECT_EQ(accept_one(), 2u);
    EXPECT_EQ(accept_one(), 3u);
    open(4);
    EXPECT_TRUE(logged("too many sessions"));
    EXPECT_EQ(session_count(l), 3u);

    run_on(accepted[0]->executor(), [](base::StreamPtr st) -> asio::awaitable<int> {
        st->close();
        co_return 0;
    }(accepted[0]));
    ASSERT_TRUE(wait_sessions(l, 2, 3s)) << "a closed session is forgotten";
    open(4);
    EXPECT_TRUE(wait_sessions(l, 3, 3s));
    EXPECT_EQ(accept_one(), 4u);
    for (auto& s : accepted)
        run_on(s->executor(), [](base::StreamPtr st) -> asio::awaitable<int> {
            st->close();
            co_return 0;
        }(s));
    close_listener(l);
}

// A client that goes away without a word: once the session has data the
// client never acknowledges, the dead-peer check ends it and the listener
// forgets it.
TEST(KcpListener, VanishedClientIsReaped) {
    auto l = listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    auto client = base::block_on(kcp::dial_session(loopback_address(l)));
    ASSERT_TRUE(client.ok());
    auto c = client.value();
    auto say = [](std::shared_ptr<kcp::Session> s) -> asio::awaitable<bool> {
        auto w = co_await s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2));
        co_return w.ok();
    };
    ASSERT_TRUE(base::block_on(say(c)));
    auto s = accept_within(l, 3s);
    ASSERT_TRUE(s);
    // Our close tells the peer nothing, as a client that crashed or lost
    // its network would not.
    base::block_on([&]() -> asio::awaitable<int> {
        c->close();
        co_return 0;
    }());

    auto t0 = std::chrono::steady_clock::now();
    auto err = run_on(s->executor(), [](base::StreamPtr st) -> asio::awaitable<base::Error> {
        std::vector<uint8_t> data(4000, 'x');
        auto w = co_await st->write(data);
        if (!w.ok()) co_return w.error();
        uint8_t buf[16];
        for (;;) {
            auto r = co_await st->read(buf);
            if (!r.ok()) co_return r.error();
        }
    }(s));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(base::is(err, kcp::ErrPeerGone())) << err.text();
    EXPECT_GT(took, 4.0);
    EXPECT_LT(took, 9.0);
    EXPECT_TRUE(wait_sessions(l, 0, 2s)) << "the listener still routes to it";
    run_on(s->executor(), [](base::StreamPtr st) -> asio::awaitable<int> {
        st->close();
        co_return 0;
    }(s));
    close_listener(l);
}

// Closing the listener ends its sessions, accepted or still waiting: a
// pending read and a later write fail with ErrListenerClosed, accept says
// so too, and once the sessions are closed the port is free again.
TEST(KcpListener, CloseEndsItsSessions) {
    auto l = listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    const uint16_t port = l->addr().port;
    FakePeer peer;
    peer.send_to(port, kcptest::datagram({opening_push(1)}));
    auto s = accept_within(l, 3s);
    ASSERT_TRUE(s);
    peer.send_to(port, kcptest::datagram({opening_push(2)}));
    ASSERT_TRUE(wait_sessions(l, 2, 3s));

    // Reads what arrived, then waits for more until the listener closes.
    std::promise<std::pair<std::string, base::Error>> reading;
    auto read_done = reading.get_future();
    asio::co_spawn(
        s->executor(),
        [](base::StreamPtr st) -> asio::awaitable<std::pair<std::string, base::Error>> {
            std::string got;
            uint8_t buf[64];
            for (;;) {
                auto r = co_await st->read(buf);
                if (!r.ok()) co_return std::pair{got, r.error()};
                got.append(reinterpret_cast<const char*>(buf), r.value());
            }
        }(s),
        [&reading](std::exception_ptr, std::pair<std::string, base::Error> v) { reading.set_value(std::move(v)); });
    EXPECT_EQ(read_done.wait_for(300ms), std::future_status::timeout);

    EXPECT_FALSE(close_listener(l));
    ASSERT_EQ(read_done.wait_for(3s), std::future_status::ready);
    auto [got, err] = read_done.get();
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(base::is(err, kcp::ErrListenerClosed())) << err.text();
    auto werr = run_on(s->executor(), [](base::StreamPtr st) -> asio::awaitable<base::Error> {
        auto w = co_await st->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
        auto e = w.ok() ? base::Error() : w.error();
        st->close();
        co_return e;
    }(s));
    EXPECT_TRUE(base::is(werr, kcp::ErrListenerClosed())) << werr.text();
    EXPECT_EQ(session_count(l), 0u);
    auto again = base::block_on([&]() -> asio::awaitable<base::Error> {
        auto r = co_await l->accept();
        co_return r.ok() ? base::Error() : r.error();
    }());
    EXPECT_TRUE(base::is(again, kcp::ErrListenerClosed()));
    EXPECT_TRUE(base::is(close_listener(l), kcp::ErrListenerClosed()));

    // The session that was never accepted let go of the socket too.
    std::this_thread::sleep_for(100ms);
    auto rebound = listen("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(rebound) << "the port is still held";
}

// A relay closes its session right after its last write. KCP has no end of
// stream, so the listener's session goes on until the client has
// acknowledged everything, and only then is it forgotten.
TEST(KcpListener, CloseAfterTheLastWriteStillDelivers) {
    constexpr uint64_t size = 200 * 1024;
    Served srv(listen("127.0.0.1:0"), [](base::StreamPtr s) -> asio::awaitable<void> {
        uint8_t first = 0;
        if (!(co_await s->read(std::span<uint8_t>(&first, 1))).ok()) co_return;
        std::vector<uint8_t> data(size);
        kcptest::Pattern(kcptest::down_seed(7)).fill(data.data(), data.size());
        co_await s->write(data);
        s->close();
    });
    auto dialed = base::block_on(kcp::dial_session(loopback_address(srv.listener())));
    ASSERT_TRUE(dialed.ok());
    auto c = dialed.value();
    auto digest = base::block_on([](std::shared_ptr<kcp::Session> s, uint64_t n) -> asio::awaitable<std::string> {
        s->set_deadline(std::chrono::steady_clock::now() + 60s);
        auto w = co_await s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("?"), 1));
        if (!w.ok()) co_return w.error().text();
        kcptest::Sha256 h;
        std::vector<uint8_t> buf(8192);
        for (uint64_t got = 0; got < n;) {
            auto r = co_await s->read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), n - got)));
            if (!r.ok()) co_return "read at " + std::to_string(got) + ": " + r.error().text();
            h.add(buf.data(), r.value());
            got += r.value();
        }
        co_return h.hex();
    }(c, size));
    EXPECT_EQ(digest, pattern_digest(kcptest::down_seed(7), size));
    EXPECT_TRUE(wait_sessions(srv.listener(), 0, 5s)) << "the acknowledged session is still routed to";
    base::block_on([&]() -> asio::awaitable<int> {
        c->close();
        co_return 0;
    }());
}

// The client of a session that has ended is not told, and a short session's
// client resends its first window: that opens no second session, while a
// new conversation from the same socket does.
TEST(KcpListener, AnEndedSessionIsNotOpenedAgain) {
    testsupport::ProcessLog log;
    auto l = listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    FakePeer peer;
    peer.send_to(l->addr().port, kcptest::datagram({opening_push(1)}));
    auto s = accept_within(l, 3s);
    ASSERT_TRUE(s);
    run_on(s->executor(), [](base::StreamPtr st) -> asio::awaitable<int> {
        st->close();
        co_return 0;
    }(s));
    ASSERT_TRUE(wait_sessions(l, 0, 3s));

    peer.send_to(l->addr().port, kcptest::datagram({opening_push(1)}));
    const std::string line = "kcp listener " + loopback_address(l) + ": dropped a datagram from " + peer_text(peer) +
                             ": for a session that has ended\n";
    auto until = std::chrono::steady_clock::now() + 3s;
    while (log.text().find(line) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_EQ(session_count(l), 0u);

    peer.send_to(l->addr().port, kcptest::datagram({opening_push(2)}));
    auto next = accept_within(l, 3s);
    ASSERT_TRUE(next);
    EXPECT_EQ(std::dynamic_pointer_cast<kcp::Session>(next)->conv(), 2u);
    run_on(next->executor(), [](base::StreamPtr st) -> asio::awaitable<int> {
        st->close();
        co_return 0;
    }(next));
    close_listener(l);
}

// On a wildcard address of a host with several, each session answers from
// the address its client sent to, the only one a client behind NAT or a
// strict firewall takes answers from; the route back would pick another.
// In namespaces the test makes (see UdpBatch.RepliesLeaveFromTheAddressReached):
// a client socket of the test's sees where the acknowledgement of its
// opening comes from, then kcp-go's client runs the exchange through it.
TEST(KcpListener, WildcardAnswersFromTheAddressReached) {
    using P = testsupport::NetnsPair;
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    P pair("corvane-kl");
    if (std::string why = pair.make(); !why.empty()) GTEST_SKIP() << "cannot make network namespaces: " << why;
    ASSERT_EQ(pair.add_second_addresses(), "");
    struct Row {
        const char* name;
        const char* listen;
        const char* client;
        const char* to;
    } rows[] = {
        {"IPv4 on 0.0.0.0", "0.0.0.0", P::kClientAddr, P::kServerOtherAddr},
        {"IPv4 on [::]", "::", P::kClientAddr, P::kServerOtherAddr},
        {"IPv6 on [::]", "::", P::kClientAddr6, P::kServerOtherAddr6},
    };
    uint64_t index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ListenerPtr l;
        testsupport::run_in_netns(pair.server(), [&] {
            asio::ip::udp::endpoint ep(asio::ip::make_address(row.listen), 0);
            auto r = kcp::Listener::listen_on(base::executor(), ep, row.listen);
            if (r.ok()) l = r.value();
        });
        ASSERT_TRUE(l);
        auto rec = std::make_shared<Records>();
        Served srv(l, [rec](base::StreamPtr st) { return serve_exchange(std::move(st), rec); });
        asio::ip::udp::endpoint to(asio::ip::make_address(row.to), l->addr().port);

        int fd = testsupport::udp_socket_in(pair.client(), row.client);
        ASSERT_GE(fd, 0);
        Bytes d = kcptest::datagram({opening_push(7)});
        ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size())),
                  static_cast<ssize_t>(d.size()));
        auto ack = testsupport::next_datagram(fd, 3s);
        ::close(fd);
        ASSERT_TRUE(ack) << "no answer";
        EXPECT_EQ(ack->from, to);

        const uint64_t size = 64 * 1024;
        std::string address = base::endpoint_text(to.address(), to.port());
        auto runs = peers::run_kcp_exchange(address, size, 1, ++index, 60s, pair.client());
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_TRUE(runs[0].ok) << runs[0].error;
        EXPECT_EQ(runs[0].down_digest, pattern_digest(kcptest::down_seed(index), size)) << "kcp-go read";
        EXPECT_EQ(rec->wait_digest(index, 10s), pattern_digest(kcptest::up_seed(index), size)) << "we read";
    }
}
