// Our KCP sessions against kcp-go (Debian's package, the library the server
// side runs), piped to a TCP server of the test's own.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "far_end.h"
#include "kcp/pool.h"
#include "kcp/session.h"
#include "peers/kcp_peer/kcp_peer.h"
#include "support/lossy_udp.h"
#include "transfer.h"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using kcptest::FarEnd;
using kcptest::Outcome;
using kcptest::Pattern;
using kcptest::pattern_digest;
using kcptest::transfer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1 << 20;

void expect_both_ways(const Outcome& o, FarEnd& far, uint64_t index, uint64_t size) {
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.down_digest, pattern_digest(kcptest::down_seed(index), size)) << "session " << index << " read";
    EXPECT_EQ(far.wait_digest(index, 30s), pattern_digest(kcptest::up_seed(index), size))
        << "session " << index << " wrote";
}

}  // namespace

TEST(KcpInterop, SixteenMiBEachWayAgainstKcpGo) {
    FarEnd far;
    auto peer = peers::KcpPeer::pipe(far.address());
    const uint64_t size = 16 * kMiB;
    // Once the transfer runs at full windows the pool holds about all the
    // buffers one session can have in use at once (its windows, one write's
    // pieces, a flush's datagrams, a receive batch): the 20000-odd datagrams
    // that follow must not need a buffer each.
    std::atomic<size_t> warm{0};
    auto o = base::block_on(transfer(peer->address(), 0, size, 240s, [&](uint64_t got) {
        if (got >= 2 * kMiB && warm == 0) warm = kcp::BufferPool::created_everywhere();
    }));
    expect_both_ways(o, far, 0, size);
    size_t end = kcp::BufferPool::created_everywhere();
    EXPECT_LE(end - warm, 64u) << "buffers made after warm-up: " << end - warm;
    EXPECT_LE(end, 256u);
    std::printf("16 MiB each way in %.1f s: %.0f KB/s per direction; pool holds %zu buffers\n", o.seconds,
                double(size) / o.seconds / 1000, end);
}

TEST(KcpInterop, LossyLinkStaysByteExact) {
    FarEnd far;
    auto peer = peers::KcpPeer::pipe(far.address());
    testsupport::LossyUdp shim(peer->port(), {.loss_pct = 10, .dup_pct = 5, .delay_pct = 10, .delay_max_ms = 40}, 4242);
    // Smaller than the clean run's 16 MiB, on purpose. With these session
    // parameters (no fast resend, a full RTO added per timeout, the window
    // back to one segment after each) a 10% loss holds KCP near 25 KB/s per
    // direction: kcp-go's own client took 39 s for 1 MiB through this shim,
    // so 16 MiB would take some 11 minutes. 2 MiB each way still means
    // thousands of datagrams and hundreds of losses, duplicates and
    // overtakings, in about 80 s.
    const uint64_t size = 2 * kMiB;
    auto o = base::block_on(transfer(shim.address(), 0, size, 280s));
    expect_both_ways(o, far, 0, size);
    auto c = shim.counts();
    EXPECT_GT(c.lost, 0u);
    EXPECT_GT(c.duplicated, 0u);
    EXPECT_GT(c.delayed, 0u);
    std::printf("lossy: %.0f KiB each way in %.1f s; shim passed %llu lost %llu duplicated %llu delayed %llu\n",
                double(size) / 1024, o.seconds, (unsigned long long)c.passed, (unsigned long long)c.lost,
                (unsigned long long)c.duplicated, (unsigned long long)c.delayed);
}

TEST(KcpInterop, TwentyConcurrentSessions) {
    FarEnd far;
    auto peer = peers::KcpPeer::pipe(far.address());
    const uint64_t size = kMiB;
    constexpr int kSessions = 20;
    std::vector<Outcome> outs(kSessions);
    std::vector<std::thread> ts;
    for (int i = 0; i < kSessions; i++)
        ts.emplace_back([&, i] { outs[i] = base::block_on(transfer(peer->address(), uint64_t(i), size, 120s)); });
    for (auto& t : ts) t.join();
    std::set<uint32_t> convs;
    double slowest = 0;
    for (int i = 0; i < kSessions; i++) {
        SCOPED_TRACE(i);
        expect_both_ways(outs[i], far, uint64_t(i), size);
        convs.insert(outs[i].conv);
        slowest = std::max(slowest, outs[i].seconds);
    }
    EXPECT_EQ(convs.size(), size_t(kSessions));  // each session its own conversation
    std::printf("%d sessions, 1 MiB each way each, slowest %.1f s\n", kSessions, slowest);
}

// Sessions on different I/O threads at once, as a client with connections
// spread over its threads has them: each stays byte-exact and runs wholly on
// the thread it was dialed on.
TEST(KcpInterop, SessionsOnSeveralThreads) {
    ASSERT_GE(base::io_threads(), 2u) << "CTest sets CORVANE_IO_THREADS for this case";
    FarEnd far;
    auto peer = peers::KcpPeer::pipe(far.address());
    const uint64_t size = kMiB / 2;
    const size_t sessions = 2 * base::io_threads();
    std::vector<Outcome> outs(sessions);
    std::vector<std::set<std::thread::id>> seen(sessions);
    std::vector<std::promise<void>> done(sessions);
    for (size_t i = 0; i < sessions; i++) {
        auto ex = base::executor_of(i % base::io_threads());
        asio::co_spawn(
            ex,
            [](std::string address, uint64_t index, uint64_t bytes, Outcome& out,
               std::set<std::thread::id>& ids) -> asio::awaitable<void> {
                ids.insert(std::this_thread::get_id());
                out = co_await transfer(address, index, bytes, 120s,
                                        [&ids](uint64_t) { ids.insert(std::this_thread::get_id()); });
                ids.insert(std::this_thread::get_id());
            }(peer->address(), i, size, outs[i], seen[i]),
            [&done, i](std::exception_ptr) { done[i].set_value(); });
    }
    for (auto& d : done) d.get_future().wait();
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < sessions; i++) {
        SCOPED_TRACE(i);
        expect_both_ways(outs[i], far, uint64_t(i), size);
        EXPECT_EQ(seen[i].size(), 1u) << "a session moved between threads";
        threads.insert(seen[i].begin(), seen[i].end());
    }
    EXPECT_EQ(threads.size(), base::io_threads());
}
