// corvane-client with -kcp against corvane-server with -kcp, both as the
// processes a user runs: obfs4 over KCP on the port the TCP listener has,
// relayed to a fixed target, and to the SOCKS server inside the stream.
#include <gtest/gtest.h>

#include <csignal>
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

// Sends `data` through a granted SOCKS session and expects it back whole.
bool echoed(Client& c, const std::string& data) { return servertest::echo_through(c, data) == data; }

TEST(KcpCarrier, CorvaneClientThroughCorvaneServer) {
    struct Row {
        const char* name;
        bool socks_inside;
        int connections;
        size_t bytes;
    };
    const Row rows[] = {
        {"forward to the target", false, 1, 1 << 20},
        {"several connections at once", false, 4, 256 << 10},
        {"SOCKS inside the stream", true, 1, 256 << 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TcpEcho echo;
        socke2e::TempDir dir;
        std::vector<std::string> args = {"-state", dir.file("state.json"), "-kcp"};
        if (row.socks_inside) args.insert(args.end(), {"-socks", "-socks-private"});
        else args.insert(args.end(), {"-t", echo.address()});
        BridgeProcess bridge(args);
        ASSERT_TRUE(bridge.ok()) << bridge.error();
        // One port for both carriers: the client's -kcp dials the bridge
        // line's address over UDP.
        EXPECT_TRUE(bridge.process().wait_line("listening on kcp 127.0.0.1:" + std::to_string(bridge.port()), 5s, true))
            << bridge.process().stderr_text();
        socke2e::Proxy proxy(bridge.cert(), {"-kcp"});
        ASSERT_TRUE(proxy.wait_listening()) << proxy.process().stderr_text();

        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < row.connections; i++) {
            auto c = std::make_unique<Client>(proxy.port(), 60s);
            ASSERT_TRUE(c->connected());
            auto a = testsupport::socks5_request(*c, testsupport::kSocksConnect, bridge.port());
            ASSERT_EQ(a.reply.size(), 10u) << proxy.process().stderr_text() << bridge.process().stderr_text();
            ASSERT_EQ(a.reply[1], kGranted);
            if (row.socks_inside) {
                auto inner = testsupport::socks5_request(*c, testsupport::kSocksConnect, echo.port());
                ASSERT_EQ(inner.reply.size(), 10u) << bridge.process().stderr_text();
                ASSERT_EQ(inner.reply[1], kGranted);
            }
            clients.push_back(std::move(c));
        }
        std::vector<std::thread> ts;
        std::vector<int> ok(clients.size(), 0);
        for (size_t i = 0; i < clients.size(); i++)
            ts.emplace_back([&, i] { ok[i] = echoed(*clients[i], testsupport::pattern(row.bytes, 40 + i)); });
        for (auto& t : ts) t.join();
        for (size_t i = 0; i < ok.size(); i++) EXPECT_TRUE(ok[i]) << "connection " << i << " echoed other bytes";

        bridge.process().signal(SIGINT);
        EXPECT_EQ(bridge.process().wait_exit(10s), std::optional<int>(0));
    }
}

}  // namespace
