// A SOCKS client that leaves while its destination has nothing to say: the
// proxy must let go of that relay (its two descriptors, its buffers, and
// over KCP its session with its timers) in bounded time, or every such
// client costs it two descriptors for good and a long-running proxy ends up
// out of them.
//
// The relay waits for both of its directions to end and passes neither end
// on, so the client's direction ends and the destination's, with nothing to
// send, waits on: it never writes to the client and never learns that the
// client has gone. An obfs4 stream cannot be half-closed, so the destination
// is not told either; over KCP the session never ends at all. A client that
// resets is plainly gone; one that closes cleanly may only have half-closed,
// which TCP keep-alive tells apart once the client's kernel has dropped its
// side (60 s after a close).
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "fault/rig.h"
#include "peers/kcp_peer/kcp_peer.h"
#include "peers/obfs4_server.h"
#include "socks_e2e/chain.h"

namespace {

using namespace rig;

struct Leaving {
    const char* name;
    bool kcp;
    bool reset;  // leave with a reset rather than a clean close
    std::chrono::seconds limit;
};

// Connects, moves a few bytes through the echo and leaves.
asio::awaitable<std::string> visit(tcp::endpoint proxy, uint16_t bridge, bool reset) {
    tcp::socket s(co_await asio::this_coro::executor);
    Dialed d = co_await socks5_connect(s, proxy, bridge);
    if (d.rep != 0) co_return d.error.empty() ? fmt::format("CONNECT answered with REP {}", d.rep) : d.error;
    if (auto why = co_await echo_exchange(s, 1, 0, 4096); !why.empty()) co_return why;
    std::error_code ec;
    if (reset) s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
    co_return "";
}

TEST(AbandonedRelay, ClientThatLeftIsLetGoWhileTheDestinationIsSilent) {
    socke2e::EchoServer dest;  // answers what it gets, then waits for more
    testpeers::Obfs4Server bridge("127.0.0.1:" + std::to_string(dest.port()));
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    auto kcp_bridge = peers::KcpPeer::pipe(bridge.address());

    const std::vector<Leaving> cases = {
        {"TCP bridge, client resets", false, true, 10s},
        {"TCP bridge, client closes", false, false, 100s},
        {"KCP bridge, client closes", true, false, 100s},
    };
    // A proxy per case, so that each count is its own and the waits overlap.
    ClientLoop loop;
    std::vector<std::unique_ptr<Corvane>> proxies;
    std::vector<int> before(cases.size()), after(cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Leaving& c = cases[i];
        proxies.push_back(Corvane::socks(bridge.cert(), c.kcp));
        ASSERT_TRUE(proxies[i]->wait_listening()) << proxies[i]->log();
        before[i] = proxies[i]->stats().fds;
        uint16_t port = c.kcp ? kcp_bridge->port() : static_cast<uint16_t>(bridge.port());
        for (int k = 0; k < 5; k++)
            ASSERT_EQ(loop.spawn(visit(proxies[i]->endpoint(), port, c.reset)).get(), "") << c.name;
    }
    std::vector<std::thread> waits;
    for (size_t i = 0; i < cases.size(); i++)
        waits.emplace_back([&, i] { after[i] = proxies[i]->wait_fds_at_most(before[i], cases[i].limit); });
    for (auto& t : waits) t.join();
    for (size_t i = 0; i < cases.size(); i++) {
        std::printf("[ figures  ] %s: %d descriptors before five visits, %d after %lld s\n", cases[i].name, before[i],
                    after[i], (long long)cases[i].limit.count());
        EXPECT_EQ(after[i], before[i]) << cases[i].name << ": relays of clients that left are still open";
        EXPECT_TRUE(proxies[i]->alive());
    }
}

}  // namespace
