// Forward mode against a target that never answers: the test runs in a
// network namespace of its own, where nftables drops every SYN to one
// loopback port, so a connect there hangs as it does to a blackholed host.
// The bridge gives the dial up at its limit: with -t the client sees its
// stream end, with -socks it gets "host unreachable" (4) from inside the
// stream, as corvane-client's own SOCKS server answers a dial that timed out;
// and the server says so in one line.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "server/bridge_process.h"
#include "server/handlers.h"
#include "socks_e2e/chain.h"
#include "support/loopback.h"
#include "support/socks5_exchange.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using servertest::BridgeProcess;
using servertest::Client;

// "" once this process is in a fresh network namespace whose loopback drops
// TCP to 127.0.0.1:port on the way in; else why not.
std::string blackholed_namespace(uint16_t port) {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const std::string cmds[] = {
        "ip link set lo up",
        "nft add table inet blackhole",
        "nft 'add chain inet blackhole in { type filter hook input priority 0; }'",
        "nft add rule inet blackhole in ip daddr 127.0.0.1 tcp dport " + std::to_string(port) + " drop",
    };
    for (const auto& c : cmds)
        if (std::system(c.c_str()) != 0) return c + " failed";
    return "";
}

struct Outcome {
    std::string error;  // empty when the exchange went as the case expects
    double seconds = 0;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(ForwardDial, ATargetThatNeverAnswersIsGivenUpAtTheLimit) {
    const uint16_t dropped = 44321;
    if (auto why = blackholed_namespace(dropped); !why.empty()) GTEST_SKIP() << why;
    const double limit = std::chrono::duration<double>(server::kForwardDialLimit).count();
    const std::string target = "127.0.0.1:" + std::to_string(dropped);

    struct Case {
        const char* name;
        std::vector<std::string> mode;
        const char* logged;  // the server's line about it holds this
    };
    const Case cases[] = {
        {"-t", {"-t", target}, "no answer within 15s: dial tcp 127.0.0.1:44321: context deadline exceeded"},
        {"-socks", {"-socks", "-socks-private"}, "dial tcp 127.0.0.1:44321: context deadline exceeded"},
    };
    socke2e::TempDir dir;
    std::vector<std::unique_ptr<BridgeProcess>> bridges;
    std::vector<std::unique_ptr<socke2e::Proxy>> proxies;
    for (const Case& c : cases) {
        std::vector<std::string> args{"-state", dir.file("state.json")};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        bridges.push_back(std::make_unique<BridgeProcess>(args));
        ASSERT_TRUE(bridges.back()->ok()) << bridges.back()->error();
        proxies.push_back(std::make_unique<socke2e::Proxy>(bridges.back()->cert()));
        ASSERT_TRUE(proxies.back()->wait_listening()) << proxies.back()->process().stderr_text();
    }
    // Both at once: each waits out the whole limit.
    auto forward = std::async(std::launch::async, [&] {
        Outcome o;
        Client c(proxies[0]->port(), 60s);
        auto a = testsupport::socks5_request(c, testsupport::kSocksConnect, bridges[0]->port());
        if (a.reply.size() != 10 || a.reply[1] != 0) return Outcome{"the bridge was not reached", 0};
        const auto start = Clock::now();
        uint8_t b[64];
        ssize_t n = ::recv(c.fd(), b, sizeof b, 0);
        o.seconds = since(start);
        if (n > 0) o.error = "bytes came back from a target that never answered";
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) o.error = "the stream stayed open for 60 s";
        return o;
    });
    auto socks = std::async(std::launch::async, [&] {
        Outcome o;
        Client c(proxies[1]->port(), 60s);
        auto a = testsupport::socks5_request(c, testsupport::kSocksConnect, bridges[1]->port());
        if (a.reply.size() != 10 || a.reply[1] != 0) return Outcome{"the bridge was not reached", 0};
        const auto start = Clock::now();
        auto inner = testsupport::socks5_request(c, testsupport::kSocksConnect, dropped);
        o.seconds = since(start);
        if (inner.reply.size() != 10) o.error = "no whole reply from inside the stream";
        else if (inner.reply[1] != 4) o.error = "reply " + std::to_string(inner.reply[1]) + ", not 4";
        return o;
    });
    const Outcome outcomes[] = {forward.get(), socks.get()};
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i].error, "") << bridges[i]->process().stderr_text();
        EXPECT_GE(outcomes[i].seconds, limit - 1);
        EXPECT_LE(outcomes[i].seconds, limit + 5);
        EXPECT_TRUE(bridges[i]->process().wait_line(cases[i].logged, 3s, true)) << bridges[i]->process().stderr_text();
        std::printf("[ figures  ] %s: given up after %.1f s\n", cases[i].name, outcomes[i].seconds);
    }
}

}  // namespace
