#include "kcp/session.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/runtime.h"
#include "fake_peer.h"
#include "kcp/segment.h"

using namespace std::chrono_literals;
using kcptest::Bytes;
using kcptest::Clock;
using kcptest::FakePeer;
using kcptest::Seg;
using SessionPtr = std::shared_ptr<kcp::Session>;

namespace {

// Runs fn on the I/O thread, where sessions live.
template <typename F>
auto on_io(F fn) {
    using R = decltype(fn());
    return base::block_on([&]() -> asio::awaitable<R> { co_return fn(); }());
}

SessionPtr dial(const std::string& address) {
    auto r = base::block_on(kcp::dial_session(address));
    if (!r.ok()) ADD_FAILURE() << address << ": " << r.error().text();
    return r.ok() ? r.value() : nullptr;
}

base::Result<size_t> write(const SessionPtr& s, const std::string& data) {
    return base::block_on(
        s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
}

base::Result<std::string> read(const SessionPtr& s, size_t n) {
    std::string buf(n, '\0');
    auto r = base::block_on(s->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size())));
    if (!r.ok()) return r.error();
    buf.resize(r.value());
    return buf;
}

void set_read_deadline(const SessionPtr& s, base::Deadline d) {
    on_io([&] {
        s->set_read_deadline(d);
        return 0;
    });
}

base::Error close(const SessionPtr& s) {
    return on_io([&] { return s->close(); });
}

Bytes conv_bytes(uint32_t conv) {
    return {uint8_t(conv), uint8_t(conv >> 8), uint8_t(conv >> 16), uint8_t(conv >> 24)};
}

Seg push(uint32_t conv, uint32_t sn, std::string data) {
    Seg s;
    s.conv = conv;
    s.cmd = kcp::kCmdPush;
    s.sn = sn;
    s.data = std::move(data);
    return s;
}

Seg ack_of(const Seg& pushed, uint32_t una) {
    Seg a;
    a.conv = pushed.conv;
    a.cmd = kcp::kCmdAck;
    a.sn = pushed.sn;
    a.ts = pushed.ts;
    a.una = una;
    return a;
}

// Every datagram a session sends: at most the MTU, starting with the conv,
// whole segments and nothing else.
std::vector<Seg> checked_segments(const FakePeer::Got& g, uint32_t conv) {
    EXPECT_LE(g.d.size(), kcp::kMtu);
    EXPECT_GE(g.d.size(), 24u);
    EXPECT_TRUE(std::equal(g.d.begin(), g.d.begin() + 4, conv_bytes(conv).begin()));
    std::vector<Seg> segs;
    EXPECT_TRUE(kcptest::parse(g.d.data(), g.d.size(), segs));
    for (const Seg& s : segs) EXPECT_EQ(s.conv, conv);
    return segs;
}

// A session dialed to a fake peer on loopback.
struct Pair {
    explicit Pair(bool v6 = false) : peer(v6), s(dial(peer.address())) {}
    ~Pair() {
        if (s) on_io([&] { return s->close(); });
    }
    uint16_t session_port() const { return s->local_addr().port; }
    void send(const std::vector<Seg>& segs) { peer.send_to(session_port(), kcptest::datagram(segs)); }
    FakePeer peer;
    SessionPtr s;
};

}  // namespace

TEST(KcpDial, ResolvesOneAddressAndPicksTheSocketFamily) {
    FakePeer v4;
    struct Case {
        std::string address;
        std::string remote;
        std::string local_prefix;
    } cases[] = {
        {v4.address(), v4.address(), "0.0.0.0:"},
        {"[::ffff:127.0.0.1]:" + std::to_string(v4.port()), v4.address(), "0.0.0.0:"},
        {"localhost:" + std::to_string(v4.port()), v4.address(), "0.0.0.0:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto s = dial(c.address);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->remote_addr().text(), c.remote);
        EXPECT_EQ(s->remote_addr().network, "udp");
        EXPECT_EQ(s->local_addr().text().rfind(c.local_prefix, 0), 0u) << s->local_addr().text();
        // And the data really goes there.
        ASSERT_TRUE(write(s, "hi").ok());
        auto g = v4.recv(2s);
        ASSERT_TRUE(g);
        EXPECT_EQ(checked_segments(*g, s->conv()).front().data, "hi");
        EXPECT_FALSE(close(s));
    }

    std::unique_ptr<FakePeer> v6;
    try {
        v6 = std::make_unique<FakePeer>(true);
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto s = dial(v6->address());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->remote_addr().text(), v6->address());
    EXPECT_EQ(s->local_addr().text().rfind("[::]:", 0), 0u) << s->local_addr().text();
    ASSERT_TRUE(write(s, "six").ok());
    auto g = v6->recv(2s);
    ASSERT_TRUE(g);
    EXPECT_EQ(checked_segments(*g, s->conv()).front().data, "six");
    EXPECT_FALSE(close(s));
}

TEST(KcpDial, BadAddressesAreRefused) {
    struct Case {
        std::string address;
        std::string error;
    } cases[] = {
        {"127.0.0.1", "address 127.0.0.1: missing port in address"},
        {"127.0.0.1:", "address 127.0.0.1:: invalid port"},
        {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
        {"[::1:80", "address [::1:80: missing port in address"},
    };
    for (const Case& c : cases) {
        auto r = base::block_on(kcp::dial(c.address));
        ASSERT_FALSE(r.ok()) << c.address;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(KcpSession, OpeningSendsNothing) {
    FakePeer peer;
    auto s = dial(peer.address());
    ASSERT_TRUE(s);
    // Several flush intervals pass without a datagram.
    EXPECT_FALSE(peer.recv(450ms));
    EXPECT_FALSE(close(s));
    EXPECT_FALSE(peer.recv(100ms));  // nor does closing an idle session
}

TEST(KcpSession, WriteOf3000BytesLeavesAsThreeSegments) {
    Pair p;
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + 7);
    auto t0 = Clock::now();
    auto w = write(p.s, data);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value(), 3000u);

    std::vector<Seg> pushed;
    std::optional<Clock::time_point> first;
    while (pushed.size() < 3) {
        auto g = p.peer.recv(3s);
        ASSERT_TRUE(g) << "got " << pushed.size() << " segments";
        if (!first) first = g->at;
        for (const Seg& seg : checked_segments(*g, p.s->conv())) {
            if (seg.cmd != kcp::kCmdPush) continue;
            pushed.push_back(seg);
            p.send({ack_of(seg, seg.sn + 1)});
        }
    }
    // Written data is flushed at once, not at the next timer tick.
    EXPECT_LT(*first - t0, 60ms);
    ASSERT_EQ(pushed.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(pushed[i].sn, i);
        EXPECT_EQ(pushed[i].frg, 0u);
        joined += pushed[i].data;
    }
    EXPECT_EQ(pushed[0].data.size(), 1376u);
    EXPECT_EQ(pushed[1].data.size(), 1376u);
    EXPECT_EQ(pushed[2].data.size(), 248u);
    EXPECT_EQ(joined, data);
}

TEST(KcpSession, SilentPeerSeesTheSegmentAgainAfterGrowingWaits) {
    Pair p;
    ASSERT_TRUE(write(p.s, "are you there").ok());
    std::vector<Clock::time_point> at;
    auto until = Clock::now() + 2300ms;
    while (Clock::now() < until) {
        auto g = p.peer.recv(50ms);
        if (!g) continue;
        for (const Seg& seg : checked_segments(*g, p.s->conv())) {
            // From a second of silence on, every flush asks for the window too.
            if (seg.cmd == kcp::kCmdWask) continue;
            EXPECT_EQ(seg.cmd, kcp::kCmdPush);
            EXPECT_EQ(seg.sn, 0u);
            at.push_back(g->at);
        }
    }
    ASSERT_EQ(at.size(), 5u);
    const int want[] = {200, 400, 600, 800};
    for (size_t i = 0; i < 4; i++) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count();
        EXPECT_GE(gap, want[i] - 15) << "wait " << i;
        EXPECT_LE(gap, want[i] + 80) << "wait " << i;
    }
}

TEST(KcpSession, ForeignAndShortDatagramsChangeNothing) {
    Pair p;
    ASSERT_TRUE(write(p.s, "ping").ok());
    auto g = p.peer.recv(2s);
    ASSERT_TRUE(g);
    Seg sent = checked_segments(*g, p.s->conv()).front();

    // Another socket on the same host: its ack and data must not be taken.
    FakePeer stranger;
    stranger.send_to(p.session_port(), kcptest::datagram({ack_of(sent, 1), push(p.s->conv(), 0, "evil")}));
    // The right source, but shorter than a segment header.
    Bytes whole = kcptest::datagram({push(p.s->conv(), 0, "zzz")});
    p.peer.send_to(p.session_port(), Bytes(whole.begin(), whole.begin() + 23));

    set_read_deadline(p.s, Clock::now() + 300ms);
    auto r = read(p.s, 100);
    ASSERT_FALSE(r.ok()) << "read " << r.value();
    EXPECT_EQ(r.error().text(), "timeout");
    // The stranger's ack did not count: the segment comes again on time.
    auto again = p.peer.recv(1s);
    ASSERT_TRUE(again);
    EXPECT_EQ(checked_segments(*again, p.s->conv()).front().sn, 0u);

    p.send({push(p.s->conv(), 0, "good")});
    set_read_deadline(p.s, std::nullopt);
    auto good = read(p.s, 100);
    ASSERT_TRUE(good.ok()) << good.error().text();
    EXPECT_EQ(good.value(), "good");
}

TEST(KcpSession, ReadsReturnAtMostOneMessage) {
    struct Case {
        size_t buf;
        std::vector<std::string> reads;
    } cases[] = {
        {100, {"hello", "world!"}},
        {3, {"hel", "lo", "wor", "ld!"}},
        {5, {"hello", "world", "!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buf);
        Pair p;
        // An empty message in between carries nothing and is passed over.
        p.send({push(p.s->conv(), 0, "hello"), push(p.s->conv(), 1, ""), push(p.s->conv(), 2, "world!")});
        for (const std::string& want : c.reads) {
            auto r = read(p.s, c.buf);
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r.value(), want);
        }
    }
}

// A relay waits for readiness without a buffer and then takes what is there
// without waiting; that is what keeps an idle KCP-carried relay bufferless.
TEST(KcpSession, ReadinessWithoutABuffer) {
    Pair p;
    ASSERT_TRUE(p.s->reports_readable());
    auto try_read = [&](size_t n) {
        return on_io([&]() -> base::Result<std::string> {
            std::string buf(n, '\0');
            auto r = p.s->try_read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
            if (!r.ok()) return r.error();
            buf.resize(r.value());
            return buf;
        });
    };
    EXPECT_EQ(try_read(10).value(), "") << "nothing has arrived";

    // The wait ends when the message comes, not before; an empty message
    // ahead of it is no reason to wake.
    std::string got = base::block_on([&]() -> asio::awaitable<std::string> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        t.async_wait([&](std::error_code) { p.send({push(p.s->conv(), 0, ""), push(p.s->conv(), 1, "hello")}); });
        auto t0 = Clock::now();
        auto err = co_await p.s->wait_readable();
        if (err) co_return err.text();
        co_return Clock::now() - t0 >= 40ms ? "ready" : "too early";
    }());
    EXPECT_EQ(got, "ready");
    EXPECT_EQ(try_read(3).value(), "hel");
    // What a short read left is readable at once.
    EXPECT_FALSE(base::block_on(p.s->wait_readable()));
    EXPECT_EQ(try_read(10).value(), "lo");
    EXPECT_EQ(try_read(10).value(), "");

    ASSERT_FALSE(close(p.s));
    EXPECT_TRUE(base::is(base::block_on(p.s->wait_readable()), base::ErrClosedPipe()));
    EXPECT_FALSE(try_read(10).ok());
    // KCP has no half-close and no sign of a peer that left.
    EXPECT_TRUE(base::is(on_io([&] { return p.s->close_write(); }), base::ErrNotSupported()));
    p.s.reset();
}

TEST(KcpSession, DeadlinesEndWaitsWithTimeout) {
    Pair p;
    // A deadline that passes while the read waits.
    set_read_deadline(p.s, Clock::now() + 100ms);
    auto t0 = Clock::now();
    auto r = read(p.s, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "timeout");
    EXPECT_TRUE(base::is(r.error(), base::ErrTimeout()));
    EXPECT_GE(Clock::now() - t0, 90ms);
    // One already past fails at once.
    EXPECT_EQ(read(p.s, 10).error().text(), "timeout");

    // A far deadline pulled into the past wakes the waiting read.
    std::string got = base::block_on([&]() -> asio::awaitable<std::string> {
        p.s->set_read_deadline(Clock::now() + 10s);
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        t.async_wait([s = p.s](std::error_code) { s->set_read_deadline(Clock::now() - 1s); });
        uint8_t buf[10];
        auto got_read = co_await p.s->read(buf);
        co_return got_read.ok() ? std::string("data") : got_read.error().text();
    }());
    EXPECT_EQ(got, "timeout");
    // Cleared, it lets reads through again.
    set_read_deadline(p.s, std::nullopt);
    p.send({push(p.s->conv(), 0, "late")});
    auto late = read(p.s, 10);
    ASSERT_TRUE(late.ok()) << late.error().text();
    EXPECT_EQ(late.value(), "late");

    // Writes wait once 32 segments are unacknowledged, until the deadline.
    ASSERT_TRUE(write(p.s, std::string(32 * kcp::kMss, 'w')).ok());
    on_io([&] {
        p.s->set_write_deadline(Clock::now() + 150ms);
        return 0;
    });
    t0 = Clock::now();
    auto w = write(p.s, "one more");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), "timeout");
    EXPECT_EQ(w.value(), 0u);
    EXPECT_GE(Clock::now() - t0, 140ms);
}

TEST(KcpSession, AckedWindowLetsABlockedWriteThrough) {
    Pair p;
    ASSERT_TRUE(write(p.s, std::string(32 * kcp::kMss, 'w')).ok());
    auto g = p.peer.recv(2s);  // slow start: just sn 0 so far
    ASSERT_TRUE(g);
    Seg first = checked_segments(*g, p.s->conv()).front();
    std::thread acker([&] {
        std::this_thread::sleep_for(100ms);
        p.send({ack_of(first, 1)});
    });
    auto t0 = Clock::now();
    auto w = write(p.s, "after");
    acker.join();
    ASSERT_TRUE(w.ok()) << w.error().text();
    EXPECT_GE(Clock::now() - t0, 90ms);
}

TEST(KcpSession, CloseFlushesAndEndsEverything) {
    Pair p;
    p.send({push(p.s->conv(), 0, "bye")});
    auto r = read(p.s, 10);
    ASSERT_TRUE(r.ok());
    // The ack is still pending (acks wait for a flush); close sends it.
    EXPECT_FALSE(close(p.s));
    bool acked = false;
    while (auto g = p.peer.recv(300ms))
        for (const Seg& seg : checked_segments(*g, p.s->conv())) acked |= seg.cmd == kcp::kCmdAck && seg.sn == 0;
    EXPECT_TRUE(acked);

    EXPECT_EQ(close(p.s).text(), "io: read/write on closed pipe");
    EXPECT_TRUE(base::is(read(p.s, 10).error(), base::ErrClosedPipe()));
    EXPECT_TRUE(base::is(write(p.s, "x").error(), base::ErrClosedPipe()));
    // Nothing arrives at the peer after the close: the timers are gone.
    EXPECT_FALSE(p.peer.recv(300ms));
    p.s.reset();
}

TEST(KcpSession, CloseWakesWaitingReadAndWrite) {
    Pair p;
    ASSERT_TRUE(write(p.s, std::string(32 * kcp::kMss, 'w')).ok());
    auto [rd, wr] = base::block_on([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 100ms);
        t.async_wait([s = p.s](std::error_code) { s->close(); });
        std::string wr_text = "pending";
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                uint8_t one = 1;
                auto w = co_await p.s->write(std::span<const uint8_t>(&one, 1));
                wr_text = w.ok() ? "written" : w.error().text();
            },
            [](std::exception_ptr) {});
        uint8_t buf[10];
        auto r = co_await p.s->read(buf);
        // Let the writer see the close too.
        asio::steady_timer settle(ex, 20ms);
        co_await settle.async_wait(asio::use_awaitable);
        co_return std::make_pair(r.ok() ? std::string("data") : r.error().text(), wr_text);
    }());
    EXPECT_EQ(rd, "io: read/write on closed pipe");
    EXPECT_EQ(wr, "io: read/write on closed pipe");
}

TEST(KcpSession, DroppedSessionClosesItself) {
    FakePeer peer;
    auto s = dial(peer.address());
    ASSERT_TRUE(s);
    ASSERT_TRUE(write(s, "x").ok());
    ASSERT_TRUE(peer.recv(1s));
    s.reset();
    // Without its owner the session must not keep resending (200 ms RTO).
    EXPECT_FALSE(peer.recv(500ms));
}

// A peer that stops answering fails the waiting read, then every write, with
// one named error, within a few seconds; what had arrived is still handed out.
TEST(KcpSession, PeerThatStopsAnsweringFailsReadsAndWrites) {
    Pair p;
    p.send({push(p.s->conv(), 0, "last words")});
    ASSERT_TRUE(write(p.s, "anyone?").ok());
    auto t0 = Clock::now();
    auto r = read(p.s, 64);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "last words");
    r = read(p.s, 64);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), kcp::ErrPeerGone())) << r.error().text();
    EXPECT_EQ(r.error().text(), "kcp: the peer stopped answering");
    EXPECT_GE(took, std::chrono::milliseconds(kcp::kPeerGoneAfter) - 50ms);
    EXPECT_LE(took, std::chrono::milliseconds(kcp::kPeerGoneAfter) + 1500ms);
    auto w = write(p.s, "still?");
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(base::is(w.error(), kcp::ErrPeerGone()));
}

TEST(KcpSession, SendFailureIsReturnedFromThenOn) {
    // Port 0 cannot be sent to; opening still succeeds, as it sends nothing.
    auto s = dial("127.0.0.1:0");
    ASSERT_TRUE(s);
    // The first write is queued before its flush fails, like the library's.
    ASSERT_TRUE(write(s, "first").ok());
    std::string want = "write udp " + s->local_addr().text() + "->127.0.0.1:0: invalid argument";
    for (int i = 0; i < 2; i++) {
        auto w = write(s, "again");
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().text(), want);
    }
    // Reads are not affected.
    set_read_deadline(s, Clock::now() + 50ms);
    EXPECT_EQ(read(s, 10).error().text(), "timeout");
    EXPECT_FALSE(close(s));
}
