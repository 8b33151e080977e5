// corvane-client in SOCKS mode against corvane-server in forward mode, both
// as the processes a user runs: to a fixed target (-t), and to the SOCKS
// server inside the stream (-socks), which the test talks to through the
// outer SOCKS session as a proxy chain would.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/bridge_process.h"
#include "socks_e2e/chain.h"
#include "support/echo.h"
#include "support/pattern.h"
#include "support/socks5_exchange.h"

namespace {

using namespace std::chrono_literals;
using servertest::BridgeProcess;
using servertest::Client;

constexpr uint8_t kGranted = 0;

// Sends `data` and expects it back whole.
void expect_echo(Client& c, const std::string& data) {
    std::string back;
    // Written by a thread of its own: the echo sends back while we write.
    std::thread writer([&] { c.send_all(data); });
    back = c.recv_text(data.size());
    writer.join();
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the echoed bytes differ";
}

TEST(ForwardMode, CorvaneClientReachesTheTargetThroughTheBridge) {
    testsupport::TcpEcho echo;
    socke2e::TempDir dir;
    BridgeProcess bridge({"-state", dir.file("state.json"), "-t", echo.address()});
    ASSERT_TRUE(bridge.ok()) << bridge.error();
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
    BridgeProcess bridge({"-state", dir.file("state.json"), "-socks"});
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
            args.push_back("-socks");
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
