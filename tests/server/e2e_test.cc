// corvane-client in SOCKS mode against corvane-server in forward mode, both
// as the processes a user runs: to a fixed target (-t), and to the SOCKS
// server inside the stream (-socks), which the test talks to through the
// outer SOCKS session as a proxy chain would.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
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

}  // namespace
