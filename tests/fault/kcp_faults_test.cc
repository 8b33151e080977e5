// KCP under a bad network and a vanishing peer: corvane-client -kcp through
// a path that loses 30% of the datagrams each way and reorders many of the
// rest still moves every byte exactly; and when the kcp-go peer dies under
// an obfs4 stream, the caller's deadline or close ends the session and frees
// its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>

#include <fmt/format.h>

#include "base/error.h"
#include "base/runtime.h"
#include "bridge/carrier.h"
#include "bridge/dialer.h"
#include "fault/rig.h"
#include "peers/kcp_peer/kcp_peer.h"
#include "peers/obfs4_server.h"
#include "support/lossy_udp.h"
#include "support/procfs.h"

namespace {

using namespace rig;
using namespace asio::experimental::awaitable_operators;

TEST(KcpFault, ThirtyPercentLossAndReorderingStayByteExact) {
    CountedEcho dest;
    testpeers::Obfs4Server bridge(dest.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    auto peer = peers::KcpPeer::pipe(bridge.address());
    testsupport::LossyUdp path(peer->port(), {.loss_pct = 30, .delay_pct = 20, .delay_max_ms = 60}, 2718);
    auto proxy = Corvane::socks(bridge.cert(), true);
    ASSERT_TRUE(proxy->wait_listening()) << proxy->log();

    // A few sessions at once, each with its own path through the shim. The
    // handshake alone is several kilobytes each way; with these session
    // parameters (no fast resend, the window back to one segment at every
    // timeout) 30% loss each way holds a session to a few kilobytes a
    // second, so the payload stays small and the limit generous.
    constexpr int kSessions = 4;
    constexpr size_t kBytes = 160 << 10;
    ClientLoop loop;
    auto t0 = Clock::now();
    std::vector<std::future<std::string>> done;
    for (int i = 0; i < kSessions; i++)
        done.push_back(loop.spawn(counted_exchange(proxy->endpoint(), path.port(), 300 + i, kBytes, 0ms)));
    for (int i = 0; i < kSessions; i++) {
        ASSERT_EQ(done[i].wait_for(300s), std::future_status::ready) << "session " << i << " hung\n" << proxy->log();
        EXPECT_EQ(done[i].get(), "") << "session " << i << "\n" << proxy->log();
    }
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    auto c = path.counts();
    EXPECT_EQ(c.clients, kSessions);
    EXPECT_GT(c.lost, (c.passed + c.lost + c.delayed) / 5) << "the path lost too little to prove anything";
    EXPECT_GT(c.delayed, 0u);
    EXPECT_EQ(dest.finished(), uint64_t(kSessions));
    EXPECT_TRUE(proxy->alive());
    std::printf("[ figures  ] %d sessions x %zu KiB each way in %.1f s; path passed %llu, lost %llu, reordered %llu\n",
                kSessions, kBytes >> 10, took, (unsigned long long)c.passed, (unsigned long long)c.lost,
                (unsigned long long)c.delayed);
}

// ---- a peer that vanishes under an obfs4 stream ----

enum class Ending { kReadDeadline, kCloseDuringRead, kCloseDuringWrite };

struct VanishCase {
    const char* name;
    Ending how;
};

asio::awaitable<std::string> prove_alive(base::StreamPtr s) {
    auto hdr = counted_header(uint64_t{1} << 40);  // the destination never ends it
    if (auto w = co_await s->write(hdr); !w.ok()) co_return "write header: " + w.error().text();
    std::vector<uint8_t> out(64 << 10), back(out.size());
    fill_pattern(9, 0, out.data(), out.size());
    if (auto w = co_await s->write(out); !w.ok()) co_return "write: " + w.error().text();
    if (auto err = co_await base::read_full(*s, back)) co_return "read back: " + err.text();
    if (back != out) co_return "came back altered";
    co_return "";
}

struct EndResult {
    base::Error err;          // what the blocked or timed operation returned
    double waited = 0;        // seconds from the start of the operation
    double after_close = -1;  // seconds from the close to the operation's end, when closed
    size_t written = 0;       // bytes written before a write blocked
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<EndResult> end_session(base::StreamPtr s, Ending how) {
    EndResult res;
    auto t0 = Clock::now();
    std::vector<uint8_t> buf(64 << 10);
    Clock::time_point closed_at{};
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    switch (how) {
        case Ending::kReadDeadline: {
            s->set_read_deadline(Clock::now() + 2s);
            auto r = co_await s->read(buf);
            res.err = r.ok() ? base::Error::make("read returned data from a dead peer") : r.error();
            break;
        }
        case Ending::kCloseDuringRead: {
            auto reader = [&]() -> asio::awaitable<void> {
                auto r = co_await s->read(buf);
                res.err = r.ok() ? base::Error::make("read returned data from a dead peer") : r.error();
            };
            auto closer = [&]() -> asio::awaitable<void> {
                co_await sleep_for(1s);
                closed_at = Clock::now();
                s->close();
            };
            co_await (reader() && closer());
            res.after_close = since(closed_at);
            break;
        }
        case Ending::kCloseDuringWrite: {
            // Nothing acknowledges any more, so the windows fill and a write
            // blocks; the close must end it.
            auto last = Clock::now();
            bool writing = true;
            auto writer = [&]() -> asio::awaitable<void> {
                fill_pattern(10, 0, buf.data(), buf.size());
                for (int i = 0; i < 1000; i++) {
                    auto w = co_await s->write(std::span<const uint8_t>(buf.data(), 4096));
                    if (!w.ok()) {
                        res.err = w.error();
                        break;
                    }
                    res.written += 4096;
                    last = Clock::now();
                }
                if (!res.err) res.err = base::Error::make("4 MB went into a session with no peer");
                writing = false;
            };
            auto closer = [&]() -> asio::awaitable<void> {
                while (writing && Clock::now() - last < 1s) co_await sleep_for(50ms);
                if (!writing) co_return;
                closed_at = Clock::now();
                s->close();
            };
            co_await (writer() && closer());
            if (closed_at != Clock::time_point{}) res.after_close = since(closed_at);
            break;
        }
    }
    res.waited = since(t0);
    co_return res;
}

class KcpVanish : public ::testing::TestWithParam<VanishCase> {};

TEST_P(KcpVanish, CallerEndsTheSession) {
    CountedEcho dest;
    testpeers::Obfs4Server bridge(dest.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    auto peer = peers::KcpPeer::pipe(bridge.address());

    auto made = bridge::new_dialer_from_cert(bridge.cert());
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto dialer = made.value();
    dialer->carrier_dial = bridge::carrier_dial(bridge::Carrier::kKcp, [](const std::string&) {});
    auto dialed = base::block_on(dialer->dial("tcp", peer->address()));
    ASSERT_TRUE(dialed.ok()) << dialed.error().text();
    base::StreamPtr s = dialed.value();
    ASSERT_EQ(base::block_on(prove_alive(s)), "");

    peer->process().signal(SIGKILL);
    ASSERT_TRUE(peer->process().wait_exit(5s));
    int held = testsupport::open_udp_sockets(testsupport::kThisProcess);

    EndResult res = base::block_on(end_session(s, GetParam().how));
    ASSERT_TRUE(res.err) << "the operation never failed";
    std::printf("[ figures  ] %s: \"%s\" after %.2f s (%zu bytes written first)\n", GetParam().name,
                res.err.text().c_str(), res.waited, res.written);
    switch (GetParam().how) {
        case Ending::kReadDeadline:
            EXPECT_TRUE(base::is(res.err, base::ErrTimeout())) << res.err.text();
            EXPECT_GE(res.waited, 1.9);
            EXPECT_LT(res.waited, 4.0);
            s->close();
            break;
        case Ending::kCloseDuringRead:
        case Ending::kCloseDuringWrite:
            EXPECT_TRUE(base::is(res.err, base::ErrClosedPipe())) << res.err.text();
            ASSERT_GE(res.after_close, 0) << "never blocked: " << res.written << " bytes went out";
            EXPECT_LT(res.after_close, 1.0) << "the close did not end the blocked operation";
            break;
    }
    // Closed is closed: nothing more goes through, and the socket is gone.
    std::vector<uint8_t> one(1);
    EXPECT_FALSE(base::block_on(s->read(one)).ok());
    EXPECT_FALSE(base::block_on(s->write(one)).ok());
    EXPECT_EQ(testsupport::open_udp_sockets(testsupport::kThisProcess), held - 1)
        << "the session's UDP socket is still open";
}

INSTANTIATE_TEST_SUITE_P(Endings, KcpVanish,
                         ::testing::Values(VanishCase{"read deadline", Ending::kReadDeadline},
                                           VanishCase{"close during a read", Ending::kCloseDuringRead},
                                           VanishCase{"close during a blocked write", Ending::kCloseDuringWrite}),
                         [](const auto& row) {
                             std::string n = row.param.name;
                             for (auto& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
