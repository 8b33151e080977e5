// SOCKS mode against a censor's faults. Each case that drops packets runs in
// a network namespace of its own (the test process enters it before starting
// anything, so the bridge, corvane-client and the clients all live there),
// with an nftables rule that drops what goes to the bridge's port: a
// blackholed bridge. Then: a CONNECT to it is answered with reply 4 within a
// bound; clients that send CONNECT and leave take their dials with them;
// clients that stall in the negotiation are closed at its deadline and, under
// an inherited soft limit of 1024 descriptors, never keep a legitimate client
// out; and a listener anyone can reach says so in the log.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "fault/rig.h"
#include "peers/kcp_peer/kcp_peer.h"
#include "peers/obfs4_server.h"
#include "support/loopback.h"

namespace {

using namespace rig;

// Moves this process (and whatever it starts from now on) into a fresh
// network namespace with its loopback up. "" on success, else why not.
std::string enter_own_netns() {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    if (std::system("ip link set lo up") != 0) return "ip link set lo up failed";
    return "";
}

// Silently drops everything of `proto` ("tcp", "udp") sent to 127.0.0.1:port
// in this namespace. On the way in: a drop on the way out would tell a UDP
// sender (EPERM), which no censor does.
std::string blackhole(const char* proto, int port) {
    std::string table = "nft add table inet blackhole";
    std::string chain = "nft 'add chain inet blackhole in { type filter hook input priority 0; }'";
    std::string rule = fmt::format("nft add rule inet blackhole in ip daddr 127.0.0.1 {} dport {} drop", proto, port);
    for (const std::string& cmd : {table, chain, rule})
        if (std::system(cmd.c_str()) != 0) return cmd + " failed";
    return "";
}

#define ENTER_NETNS()                                  \
    do {                                               \
        std::string why_not = enter_own_netns();       \
        if (!why_not.empty()) GTEST_SKIP() << why_not; \
    } while (0)

// The greeting and a CONNECT to 127.0.0.1:port, as one write.
std::vector<uint8_t> greeting_and_connect(uint16_t port) {
    return {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

// Waits up to `limit` for the peer to end the stream; true when it did.
bool ended_within(int fd, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        uint8_t b[64];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) return true;
    }
}

// RLIMIT_NOFILE of a process as /proc shows it: soft and hard, -1 when unread.
std::pair<long, long> nofile_of(int pid) {
    std::ifstream in(fmt::format("/proc/{}/limits", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        long soft = -1, hard = -1;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {-1, -1};
}

// A carrier that never connects (TCP dropped) or whose datagrams vanish (KCP):
// reply 4 comes once the connect limit (TCP) or the dead-peer rule (KCP) ends
// the dial, not minutes later.
TEST(SocksFault, BlackholedBridgeIsAnsweredWithReply4InTime) {
    ENTER_NETNS();
    struct Case {
        const char* name;
        bool kcp;
        double at_least, at_most;
    };
    const Case cases[] = {
        {"tcp", false, 14.0, 17.0},
        {"kcp", true, 4.0, 9.0},
    };
    CountedEcho dest;
    testpeers::Obfs4Server bridge(dest.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    for (const Case& c : cases) ASSERT_EQ(blackhole(c.kcp ? "udp" : "tcp", bridge.port()), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy = Corvane::socks(bridge.cert(), c.kcp);
        ASSERT_TRUE(proxy->wait_listening()) << proxy->log();
        ClientLoop loop;
        tcp::socket s(loop.io());
        auto f = loop.spawn(socks5_connect(s, proxy->endpoint(), static_cast<uint16_t>(bridge.port())));
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << proxy->log();
        Dialed d = f.get();
        EXPECT_EQ(d.rep, 4) << d.error << "\n" << proxy->log();
        EXPECT_GE(d.seconds, c.at_least);
        EXPECT_LE(d.seconds, c.at_most) << proxy->log();
        EXPECT_TRUE(proxy->alive());
        std::printf("[ figures  ] %s: reply %d after %.1f s from a blackholed bridge\n", c.name, d.rep, d.seconds);
    }
}

// 300 clients send CONNECT and leave while the carrier connects (its SYNs
// dropped) or while the handshake waits (a bridge that accepts and never
// answers): the descriptors of their dials come back within seconds, not at
// the 15 s connect limit or the 60 s handshake limit.
TEST(SocksFault, ClientsThatLeaveDuringTheDialTakeItWithThem) {
    ENTER_NETNS();
    constexpr int kClients = 300;
    // Accepts into its backlog and never reads: every handshake waits.
    int mute = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), alen), 0);
    ASSERT_EQ(listen(mute, 4096), 0);
    getsockname(mute, reinterpret_cast<sockaddr*>(&a), &alen);
    const auto mute_port = ntohs(a.sin_port);
    const int dropped_port = testsupport::free_port();
    ASSERT_EQ(blackhole("tcp", dropped_port), "");

    CountedEcho dest;
    testpeers::Obfs4Server bridge(dest.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    struct Case {
        const char* name;
        int port;
    };
    const Case cases[] = {{"connect blackholed", dropped_port}, {"handshake unanswered", mute_port}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy = Corvane::socks(bridge.cert());
        ASSERT_TRUE(proxy->wait_listening()) << proxy->log();
        const int base = proxy->stats().fds;
        std::vector<int> fds;
        auto req = greeting_and_connect(static_cast<uint16_t>(c.port));
        for (int i = 0; i < kClients; i++) {
            int fd = testsupport::connect_loopback(proxy->port());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
            fds.push_back(fd);
        }
        // Every dial under way: the method replies are out and the proxy
        // holds a carrier socket per client besides the client's own.
        for (int fd : fds) {
            uint8_t method[2] = {};
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ASSERT_EQ(read(fd, method, 2), 2);
        }
        auto until = Clock::now() + 5s;
        while (proxy->stats().fds < base + 2 * kClients - 10 && Clock::now() < until) std::this_thread::sleep_for(20ms);
        const int busy = proxy->stats().fds;
        EXPECT_GE(busy, base + 2 * kClients - 10) << "the dials were not all under way";
        auto t0 = Clock::now();
        for (int fd : fds) close(fd);
        int left = proxy->wait_fds_at_most(base, 10s);
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        EXPECT_EQ(left, base) << proxy->log();
        EXPECT_LT(took, 3.0);
        EXPECT_TRUE(proxy->alive());
        std::printf(
            "[ figures  ] %s: %d descriptors with %d dials under way, back to %d %.2f s after the clients left\n",
            c.name, busy, kClients, left, took);
    }
    close(mute);
}

// corvane-client inherits a soft limit of 1024 descriptors (the hard limit
// higher) and 1100 clients send one octet each and stall. A legitimate client
// is served all the same, and the stalled ones are closed at the 30 s
// negotiation deadline.
TEST(SocksFault, StalledNegotiationsAreClosedAndKeepNoOneOut) {
    constexpr int kStalled = 1100;
    std::string why;
    ASSERT_TRUE(raise_nofile(4096, why)) << why;
    rlimit ours{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
    CountedEcho dest;
    testpeers::Obfs4Server bridge(dest.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    // The child inherits the low soft limit; this process keeps its own.
    rlimit low = ours;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto proxy = Corvane::socks(bridge.cert());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
    ASSERT_TRUE(proxy->wait_listening()) << proxy->log();
    auto [soft, hard] = nofile_of(proxy->pid());
    EXPECT_EQ(soft, static_cast<long>(ours.rlim_max)) << "the soft limit stayed where it was inherited";
    EXPECT_EQ(hard, static_cast<long>(ours.rlim_max));

    std::vector<int> stalled;
    auto t0 = Clock::now();
    const uint8_t one = 5;
    for (int i = 0; i < kStalled; i++) {
        int fd = testsupport::connect_loopback(proxy->port());
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(write(fd, &one, 1), 1);
        stalled.push_back(fd);
    }
    auto opened = Clock::now();
    const std::string accept_error = "socks: Accept error";
    ClientLoop loop;
    auto served = loop.spawn(counted_exchange(proxy->endpoint(), static_cast<uint16_t>(bridge.port()), 9, 64 << 10));
    ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(served.get(), "") << proxy->log();
    EXPECT_TRUE(lines_with(proxy->log(), accept_error).empty()) << proxy->log();

    // Not one closed before the deadline, every one closed soon after it.
    EXPECT_FALSE(
        ended_within(stalled.front(), std::chrono::duration_cast<std::chrono::milliseconds>(t0 + 29s - Clock::now())));
    int ended = 0;
    for (int fd : stalled)
        ended += ended_within(fd, std::chrono::duration_cast<std::chrono::milliseconds>(opened + 35s - Clock::now()))
                     ? 1
                     : 0;
    double last = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(ended, kStalled);
    for (int fd : stalled) close(fd);
    EXPECT_TRUE(proxy->alive());
    std::printf("[ figures  ] %d stalled clients under an inherited soft limit of 1024: all closed by %.1f s\n", ended,
                last);
}

// A bridge that stops acknowledging in the middle of a relay (everything sent
// to it dropped from a moment on, while the client keeps writing): TCP gives
// up after TCP_USER_TIMEOUT and KCP after its dead-peer limit, and the client
// sees its relay end within seconds instead of after the kernel's quarter of
// an hour of retransmissions, or never over KCP.
TEST(SocksFault, BridgeThatStopsAnsweringMidRelayEndsItInSeconds) {
    ENTER_NETNS();
    struct Case {
        const char* name;
        bool kcp;
    };
    const Case cases[] = {{"tcp", false}, {"kcp", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case drops a port of its own: the rule cannot be taken back.
        CountedEcho dest;
        testpeers::Obfs4Server bridge(dest.address());
        ASSERT_TRUE(bridge.ok()) << bridge.error();
        std::unique_ptr<peers::KcpPeer> kcp_side;
        int carrier_port = bridge.port();
        if (c.kcp) {
            kcp_side = peers::KcpPeer::pipe(bridge.address());
            carrier_port = kcp_side->port();
        }
        auto proxy = Corvane::socks(bridge.cert(), c.kcp);
        ASSERT_TRUE(proxy->wait_listening()) << proxy->log();
        int fd = testsupport::connect_loopback(proxy->port());
        ASSERT_GE(fd, 0);
        auto req = greeting_and_connect(static_cast<uint16_t>(carrier_port));
        ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        uint8_t replies[12] = {};
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(recv(fd, replies, sizeof replies, MSG_WAITALL), 12) << proxy->log();
        ASSERT_EQ(replies[3], 0) << "CONNECT refused";
        auto hdr = counted_header(1ull << 40);
        ASSERT_EQ(write(fd, hdr.data(), hdr.size()), 8);

        // Writes a little every 50 ms, drains what comes back; true once the
        // relay has ended.
        std::vector<uint8_t> chunk(1024, 0x5a), sink(64 << 10);
        size_t echoed = 0;
        auto step = [&] {
            (void)send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) return false;
            ssize_t n = recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
            if (n > 0) echoed += static_cast<size_t>(n);
            return n == 0 || (n < 0 && errno != EAGAIN);
        };
        for (auto until = Clock::now() + 1s; Clock::now() < until;) ASSERT_FALSE(step()) << proxy->log();
        ASSERT_GT(echoed, 0u) << "nothing came back before the fault";

        ASSERT_EQ(blackhole(c.kcp ? "udp" : "tcp", carrier_port), "");
        auto t0 = Clock::now();
        bool ended = false;
        while (!ended && Clock::now() - t0 < 30s) ended = step();
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        close(fd);
        EXPECT_TRUE(ended) << proxy->log();
        EXPECT_GE(took, 4.0);
        EXPECT_LE(took, 10.0) << proxy->log();
        EXPECT_TRUE(proxy->alive());
        std::printf("[ figures  ] %s: the relay ended %.1f s after the bridge stopped answering\n", c.name, took);
    }
}

// Only a loopback listener keeps quiet; every other logs one warning line.
// In a namespace of its own, so that the wildcard listeners face no one.
TEST(SocksFault, ListenerReachableByOthersIsWarnedAbout) {
    ENTER_NETNS();
    const std::string warning = "is not on a loopback address: anyone who can reach it can use it";
    struct Case {
        const char* host;
        bool warned;
    };
    const Case cases[] = {
        {"127.0.0.1", false}, {"127.0.0.2", false}, {"localhost", false}, {"::1", false},
        {"0.0.0.0", true},    {"::", true},         {"", true},
    };
    // Any valid certificate: nothing is dialed.
    const std::string cert(70, 'A');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        uint16_t port = static_cast<uint16_t>(testsupport::free_port());
        Corvane proxy({"-i", c.host, "-p", std::to_string(port), "-c", cert}, 0, port);
        ASSERT_TRUE(proxy.wait_log("[+] Starting socks5 proxy at", 1)) << proxy.log();
        // The warning comes right after that line, if at all.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(lines_with(proxy.log(), warning).size(), c.warned ? 1u : 0u) << proxy.log();
        EXPECT_TRUE(proxy.alive()) << proxy.log();
    }
}

}  // namespace
