// corvane-client in SOCKS mode under load, on loopback and bounded in count
// and time: 2000 connections relaying through obfs4 at the same moment, and
// 1000 slowloris clients that never finish their greeting while good
// clients keep being served.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "fault/rig.h"
#include "peers/obfs4_server.h"
#include "support/loopback.h"

namespace {

using namespace rig;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Gate {
    std::atomic<int> arrived{0};
    std::atomic<bool> open{false};
};

// CONNECT, a first part of the exchange, then wait at the gate until every
// client holds its relay open; then the rest and the destination's end.
asio::awaitable<std::string> gated_exchange(tcp::endpoint proxy, uint16_t bridge, uint64_t seed, size_t first,
                                            size_t rest, Gate* gate) {
    tcp::socket s(co_await asio::this_coro::executor);
    bool counted = false;
    auto arrive = [&] {
        if (!counted) gate->arrived++;
        counted = true;
    };
    auto fail = [&](std::string why) {
        arrive();  // a failed client must not hold the others at the gate
        return why;
    };
    Dialed d = co_await socks5_connect(s, proxy, bridge);
    if (!d.error.empty()) co_return fail(d.error);
    if (d.rep != 0) co_return fail(fmt::format("CONNECT answered with REP {}", d.rep));
    auto hdr = counted_header(first + rest);
    if (auto [err, w] = co_await asio::async_write(s, asio::buffer(hdr), kUseTuple); err)
        co_return fail("write header: " + err.message());
    if (auto why = co_await echo_exchange(s, seed, 0, first); !why.empty()) co_return fail(why);
    arrive();
    asio::steady_timer t(s.get_executor());
    while (!gate->open) {
        t.expires_after(20ms);
        co_await t.async_wait(kUseTuple);
    }
    if (auto why = co_await echo_exchange(s, seed, first, rest); !why.empty()) co_return why;
    if (auto why = co_await expect_end(s, 30s); !why.empty()) co_return "after the echo: " + why;
    co_return "";
}

TEST(SocksLoad, TwoThousandConcurrentConnectionsThroughObfs4StayIntact) {
    constexpr int kClients = 2000;
    constexpr size_t kFirst = 16 << 10, kRest = 48 << 10;
    // Each client costs this process two descriptors (its socket and the
    // destination's) and corvane-client two (the client's and the bridge's).
    std::string why;
    ASSERT_TRUE(raise_nofile(4 * kClients + 1024, why)) << why;

    CountedEcho dest(4);
    testpeers::Obfs4Server bridge(dest.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    auto proxy = Corvane::socks(bridge.cert());
    ASSERT_TRUE(proxy->wait_listening()) << proxy->log();
    const int base = proxy->stats().fds;

    ClientLoop loop;
    Gate gate;
    std::vector<std::future<std::string>> done;
    auto t0 = Clock::now();
    for (int i = 0; i < kClients; i++)
        done.push_back(loop.spawn(
            gated_exchange(proxy->endpoint(), static_cast<uint16_t>(bridge.port()), 10000 + i, kFirst, kRest, &gate)));
    while (gate.arrived < kClients && Clock::now() - t0 < 180s) std::this_thread::sleep_for(20ms);
    double to_gate = std::chrono::duration<double>(Clock::now() - t0).count();
    ProcStats at_gate = proxy->stats();
    gate.open = true;

    int intact = 0, hung = 0;
    std::string first_failure;
    for (int i = 0; i < kClients; i++) {
        if (done[i].wait_until(t0 + 300s) != std::future_status::ready) {
            hung++;
            continue;
        }
        std::string r = done[i].get();
        if (r.empty()) intact++;
        else if (first_failure.empty()) first_failure = fmt::format("client {}: {}", i, r);
    }
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_EQ(hung, 0) << "clients still running after 300 s";
    EXPECT_EQ(intact, kClients) << first_failure << "\nproxy log:\n" << proxy->log();
    // Every relay was open at the gate: one descriptor for the client, one
    // for the bridge.
    EXPECT_GE(at_gate.fds, base + 2 * kClients) << "the connections were not all open at once";
    EXPECT_EQ(dest.finished(), uint64_t(kClients));
    int after = proxy->wait_fds_at_most(base, 30s);
    EXPECT_EQ(after, base) << "descriptors left behind by finished relays";
    ProcStats end = proxy->stats();
    EXPECT_TRUE(proxy->alive());
    std::printf(
        "[ figures  ] %d connections all open at %.1f s (%d descriptors in corvane-client); %d intact of %d "
        "after %.1f s\n[ figures  ] corvane-client peak RSS %s (VmHWM), RSS at the gate %s, at the end %s\n",
        kClients, to_gate, at_gate.fds, intact, kClients, took, mib(end.hwm_kb).c_str(), mib(at_gate.rss_kb).c_str(),
        mib(end.rss_kb).c_str());
    RecordProperty("peak_rss_kb", std::to_string(end.hwm_kb));
}

// ---- slowloris ----

// Ways to stop short of a request, each leaving the server waiting for more.
const std::vector<std::vector<uint8_t>> kStalls = {
    {},                          // connected, nothing sent
    {5},                         // the version alone
    {5, 2, 0},                   // two methods announced, one sent
    {5, 1, 0, 5, 1, 0, 1, 127},  // greeting done, request cut inside the address
};

TEST(SocksLoad, SlowlorisOfAThousandDoesNotStarveGoodClients) {
    constexpr int kSlow = 1000;
    constexpr int kLanes = 8, kPerLane = 25;
    std::string why;
    ASSERT_TRUE(raise_nofile(4 * kSlow + 1024, why)) << why;

    CountedEcho dest;
    testpeers::Obfs4Server bridge(dest.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    auto proxy = Corvane::socks(bridge.cert());
    ASSERT_TRUE(proxy->wait_listening()) << proxy->log();
    const int base = proxy->stats().fds;
    const uint16_t bport = static_cast<uint16_t>(bridge.port());

    ClientLoop loop;
    auto lanes = [&](uint64_t seed0) {
        // Lanes of exchanges one after another, all lanes at once; the
        // slowest exchange and any failure.
        std::vector<std::thread> ts;
        std::vector<double> slowest(kLanes, 0);
        std::vector<std::string> failures(kLanes);
        for (int l = 0; l < kLanes; l++)
            ts.emplace_back([&, l] {
                for (int i = 0; i < kPerLane && failures[l].empty(); i++) {
                    auto t = Clock::now();
                    auto f = loop.spawn(counted_exchange(proxy->endpoint(), bport, seed0 + l * 100 + i, 128 << 10));
                    if (f.wait_for(60s) != std::future_status::ready) failures[l] = "hung";
                    else failures[l] = f.get();
                    slowest[l] = std::max(slowest[l], std::chrono::duration<double>(Clock::now() - t).count());
                }
            });
        for (auto& t : ts) t.join();
        std::string failure;
        for (auto& f : failures)
            if (!f.empty() && failure.empty()) failure = f;
        return std::pair{*std::max_element(slowest.begin(), slowest.end()), failure};
    };

    auto [calm_slowest, calm_failure] = lanes(1);
    ASSERT_EQ(calm_failure, "");

    std::vector<int> slow;
    for (int i = 0; i < kSlow; i++) {
        int fd = testsupport::connect_loopback(proxy->port());
        ASSERT_GE(fd, 0) << "connect " << i << ": " << std::strerror(errno);
        const auto& stall = kStalls[i % kStalls.size()];
        if (!stall.empty()) {
            ASSERT_EQ(write(fd, stall.data(), stall.size()), ssize_t(stall.size()));
        }
        slow.push_back(fd);
    }
    int held = proxy->stats().fds;
    for (auto until = Clock::now() + 30s; held < base + kSlow && Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        held = proxy->stats().fds;
    }
    ASSERT_GE(held, base + kSlow) << "the proxy did not take every slow client";

    auto t_load = Clock::now();
    auto [loaded_slowest, loaded_failure] = lanes(50000);
    double took = std::chrono::duration<double>(Clock::now() - t_load).count();
    EXPECT_EQ(loaded_failure, "") << proxy->log();
    EXPECT_LT(loaded_slowest, 30.0);

    // SOCKS mode sets no negotiation time limit: the slow clients are still
    // there, unanswered beyond the method reply that a finished greeting earns.
    int open = 0;
    for (size_t i = 0; i < slow.size(); i++) {
        uint8_t buf[8];
        ssize_t n = recv(slow[i], buf, sizeof buf, MSG_DONTWAIT);
        bool greeted = i % kStalls.size() == 3;
        if (greeted ? n == 2 && buf[0] == 5 && buf[1] == 0 : n < 0 && errno == EAGAIN) open++;
    }
    EXPECT_EQ(open, kSlow) << "slow clients were answered or dropped";
    EXPECT_GE(proxy->stats().fds, base + kSlow);

    for (int fd : slow) close(fd);
    EXPECT_EQ(proxy->wait_fds_at_most(base, 30s), base) << "the slow clients' descriptors were not given back";
    EXPECT_TRUE(proxy->alive());
    std::printf(
        "[ figures  ] %d slow clients held %d descriptors; %d good exchanges of 128 KiB in %.1f s beside "
        "them, slowest %.2f s (%.2f s without them); corvane-client peak RSS %s\n",
        kSlow, held - base, kLanes * kPerLane, took, loaded_slowest, calm_slowest, mib(proxy->stats().hwm_kb).c_str());
}

}  // namespace
