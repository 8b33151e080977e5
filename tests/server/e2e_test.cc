// corvane-client in SOCKS mode against corvane-server in forward mode, both
// as the processes a user runs: to a fixed target (-t), and to the SOCKS
// server inside the stream (-socks), which the test talks to through the
// outer SOCKS session as a proxy chain would.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dialer.h"
#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "server/bridge_process.h"
#include "socks_e2e/chain.h"
#include "support/echo.h"
#include "support/loopback.h"
#include "support/pattern.h"
#include "support/socks5_exchange.h"

namespace {

using namespace std::chrono_literals;
using servertest::BridgeProcess;
using servertest::Client;

constexpr uint8_t kGranted = 0;

// Sends `data` and expects it back whole.
void expect_echo(Client& c, const std::string& data) {
    std::string back = servertest::echo_through(c, data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the echoed bytes differ";
}

// The soft descriptor limit of a running process, and its hard one.
std::pair<long, long> open_files_limit(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream f(line.substr(14));
        long soft = -1, hard = -1;
        f >> soft >> hard;
        return {soft, hard};
    }
    return {-1, -1};
}

TEST(ForwardMode, CorvaneClientReachesTheTargetThroughTheBridge) {
    testsupport::TcpEcho echo;
    socke2e::TempDir dir;
    // Started with a soft descriptor limit below the hard one, as a shell
    // hands it down; the server raises it.
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    rlimit lowered = mine;
    if (lowered.rlim_max > 512) lowered.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    BridgeProcess bridge({"-state", dir.file("state.json"), "-t", echo.address()});
    ::setrlimit(RLIMIT_NOFILE, &mine);
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    auto [soft, hard] = open_files_limit(bridge.process().pid());
    EXPECT_EQ(soft, hard);
    socke2e::Proxy proxy(bridge.cert());
    ASSERT_TRUE(proxy.wait_listening()) << proxy.process().stderr_text();

    Client c(proxy.port());
    ASSERT_TRUE(c.connected());
    auto a = testsupport::socks5_request(c, testsupport::kSocksConnect, bridge.port());
    ASSERT_EQ(a.reply.size(), 10u) << proxy.process().stderr_text() << bridge.process().stderr_text();
    ASSERT_EQ(a.reply[1], kGranted);
    expect_echo(c, testsupport::pattern(4 << 20, 7));

    // SIGINT is the clean end, as for the client.
    bridge.process().signal(SIGINT);
    EXPECT_EQ(bridge.process().wait_exit(10s), std::optional<int>(0));
}

TEST(ForwardMode, SocksInsideTheStreamDialsWhatTheClientNames) {
    testsupport::TcpEcho echo;
    socke2e::TempDir dir;
    BridgeProcess bridge({"-state", dir.file("state.json"), "-socks", "-socks-private"});
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    socke2e::Proxy proxy(bridge.cert());
    ASSERT_TRUE(proxy.wait_listening()) << proxy.process().stderr_text();

    Client c(proxy.port());
    ASSERT_TRUE(c.connected());
    auto outer = testsupport::socks5_request(c, testsupport::kSocksConnect, bridge.port());
    ASSERT_EQ(outer.reply.size(), 10u);
    ASSERT_EQ(outer.reply[1], kGranted);
    // The same exchange again, now with the bridge's SOCKS server.
    auto inner = testsupport::socks5_request(c, testsupport::kSocksConnect, echo.port());
    ASSERT_EQ(inner.method, (std::vector<uint8_t>{5, 0})) << bridge.process().stderr_text();
    ASSERT_EQ(inner.reply.size(), 10u) << bridge.process().stderr_text();
    ASSERT_EQ(inner.reply[1], kGranted);
    expect_echo(c, testsupport::pattern(1 << 20, 8));

    // A target that refuses gets the answer the project's SOCKS server gives
    // any failed dial (4), from inside the stream, and the stream ends.
    Client d(proxy.port());
    ASSERT_TRUE(d.connected());
    ASSERT_EQ(testsupport::socks5_request(d, testsupport::kSocksConnect, bridge.port()).reply.at(1), kGranted);
    const int closed = testsupport::free_port();
    auto refused = testsupport::socks5_request(d, testsupport::kSocksConnect, static_cast<uint16_t>(closed));
    ASSERT_EQ(refused.reply.size(), 10u);
    EXPECT_EQ(refused.reply[1], 4);
}

// Without -socks-private the SOCKS server inside the stream keeps the
// bridge host's own services and its LAN out of reach: "connection not
// allowed by ruleset", and nothing connects to the target.
TEST(ForwardMode, SocksInsideTheStreamRefusesPrivateDestinations) {
    // A listener nobody accepts on: a connection that reached it waits in its backlog.
    uint16_t port = 0;
    int target = testsupport::listen_loopback(port, 16);
    ASSERT_GE(target, 0);
    socke2e::TempDir dir;
    BridgeProcess bridge({"-state", dir.file("state.json"), "-socks"});
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    socke2e::Proxy proxy(bridge.cert());
    ASSERT_TRUE(proxy.wait_listening()) << proxy.process().stderr_text();
    struct Case {
        const char* name;
        std::vector<uint8_t> request;  // after the method exchange
    };
    const uint8_t hi = static_cast<uint8_t>(port >> 8), lo = static_cast<uint8_t>(port & 0xff);
    const Case cases[] = {
        {"127.0.0.1", {5, 1, 0, 1, 127, 0, 0, 1, hi, lo}},
        {"localhost by name", {5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', hi, lo}},
        {"::1", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, hi, lo}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client conn(proxy.port());
        ASSERT_TRUE(conn.connected());
        ASSERT_EQ(testsupport::socks5_request(conn, testsupport::kSocksConnect, bridge.port()).reply.at(1), kGranted);
        conn.send({5, 1, 0});
        EXPECT_EQ(conn.recv(2), (std::vector<uint8_t>{5, 0}));
        conn.send(c.request);
        auto reply = conn.recv(10);
        ASSERT_EQ(reply.size(), 10u) << bridge.process().stderr_text();
        EXPECT_EQ(reply[1], 2) << "connection not allowed by ruleset";
    }
    pollfd p{target, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a refused destination was connected to";
    close(target);
}

// A client of our own that completes the handshake and then sends a frame
// that fails to open: that stream ends, the server says why in its log, and
// the next client is served as before.
TEST(ForwardMode, ATamperedFrameEndsThatStreamAloneAndIsLogged) {
    testsupport::TcpEcho echo;
    socke2e::TempDir dir;
    BridgeProcess bridge({"-state", dir.file("state.json"), "-t", echo.address()});
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    auto cert = bridge::unpack_cert(bridge.cert());
    ASSERT_TRUE(cert.ok());
    std::vector<uint8_t> pad(100, 0x5a);
    obfs4::ClientHandshake hs(cert.value().node_id, cert.value().public_key, obfs4::generate_session_key(),
                              obfs4::epoch_hour_now(), pad);
    Client c(bridge.port(), 5000ms);
    c.send(std::vector<uint8_t>(hs.request().begin(), hs.request().end()));
    std::vector<uint8_t> got;
    std::optional<obfs4::HandshakeResult> keys;
    while (!keys) {
        auto more = c.recv(1);
        ASSERT_FALSE(more.empty()) << "no reply";
        got.insert(got.end(), more.begin(), more.end());
        auto r = hs.parse_response(got);
        ASSERT_TRUE(r.ok()) << r.error().text();
        if (r.value()) keys = *r.value();
    }
    // A whole frame of the right length whose tag is wrong.
    obfs4::FrameEncoder enc(obfs4::KeyMaterial(keys->okm.data(), obfs4::kKeyMaterialLength));
    std::vector<uint8_t> frame(obfs4::kMaximumSegmentLength);
    const std::vector<uint8_t> payload(50, 1);
    auto n = enc.encode_packet(obfs4::kPacketTypePayload, payload, 0, frame);
    ASSERT_TRUE(n.ok());
    frame.resize(n.value());
    frame.back() ^= 1;
    c.send(frame);
    // What is left of the reply (the seed frame), then the end.
    ssize_t r = 0;
    uint8_t rest[4096];
    do {
        r = ::recv(c.fd(), rest, sizeof rest, 0);
    } while (r > 0);
    EXPECT_TRUE(r == 0 || errno == ECONNRESET) << "the stream was not closed";
    EXPECT_TRUE(bridge.process().wait_line("ended: obfs4: frame failed authentication", 3s, true))
        << bridge.process().stderr_text();

    socke2e::Proxy proxy(bridge.cert());
    ASSERT_TRUE(proxy.wait_listening());
    Client good(proxy.port());
    auto a = testsupport::socks5_request(good, testsupport::kSocksConnect, bridge.port());
    ASSERT_EQ(a.reply.size(), 10u);
    EXPECT_EQ(a.reply[1], kGranted);
    expect_echo(good, testsupport::pattern(10000, 9));
}

// Both modes, with the client's session set up as each needs it.
struct Mode {
    const char* name;
    bool socks_inside;
};

class BothModes : public testing::TestWithParam<Mode> {
protected:
    // A session through corvane-client and the bridge to 127.0.0.1:target.
    std::unique_ptr<Client> session(uint16_t target) {
        std::vector<std::string> args = {"-state", dir.file("state.json")};
        if (GetParam().socks_inside) {
            args.insert(args.end(), {"-socks", "-socks-private"});
        } else {
            args.push_back("-t");
            args.push_back("127.0.0.1:" + std::to_string(target));
        }
        bridge = std::make_unique<BridgeProcess>(args);
        if (!bridge->ok()) {
            ADD_FAILURE() << bridge->error();
            return nullptr;
        }
        proxy = std::make_unique<socke2e::Proxy>(bridge->cert());
        if (!proxy->wait_listening()) {
            ADD_FAILURE() << proxy->process().stderr_text();
            return nullptr;
        }
        auto c = std::make_unique<Client>(proxy->port(), 10000ms);
        auto a = testsupport::socks5_request(*c, testsupport::kSocksConnect, bridge->port());
        if (a.reply.size() != 10 || a.reply[1] != kGranted) {
            ADD_FAILURE() << "outer CONNECT";
            return nullptr;
        }
        if (GetParam().socks_inside) {
            auto b = testsupport::socks5_request(*c, testsupport::kSocksConnect, target);
            if (b.reply.size() != 10 || b.reply[1] != kGranted) {
                ADD_FAILURE() << "inner CONNECT";
                return nullptr;
            }
        }
        return c;
    }

    socke2e::TempDir dir;
    std::unique_ptr<BridgeProcess> bridge;
    std::unique_ptr<socke2e::Proxy> proxy;
};

// A target that has said all it will and hangs up: the client reads the end
// right behind the last byte, instead of waiting on an open connection.
TEST_P(BothModes, ATargetThatHangsUpEndsTheClientsConnection) {
    constexpr size_t kSaid = 3000;
    testsupport::TcpEcho echo(kSaid);
    auto c = session(echo.port());
    ASSERT_TRUE(c);
    const std::string data = testsupport::pattern(kSaid, 5);
    ASSERT_TRUE(c->send_all(data));
    EXPECT_EQ(c->recv_text(kSaid), data);
    const auto start = std::chrono::steady_clock::now();
    uint8_t b;
    EXPECT_EQ(::recv(c->fd(), &b, 1, 0), 0) << "no end of stream";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

INSTANTIATE_TEST_SUITE_P(Server, BothModes, testing::Values(Mode{"forward", false}, Mode{"socks_inside", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
