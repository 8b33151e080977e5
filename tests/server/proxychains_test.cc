// The chain a user builds with -socks: curl under proxychains4, whose list
// names corvane-client's SOCKS port first and then the SOCKS server inside
// the bridge's stream, fetching a page from a loopback web site:
//
//   curl -> proxychains4 -> corvane-client -> corvane-server -socks -> site
//
// proxychains4 speaks SOCKS5 to both and reaches the second through the
// first, so the bridge's server sees exactly what a chained client sends.
// The same chain to a bridge without -socks-private fails: proof that the
// page came through the bridge's own SOCKS server and not straight from the
// site, and that proxychains4 takes its "not allowed" reply as a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/bridge_process.h"
#include "socks_e2e/chain.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using servertest::BridgeProcess;

std::string chain_config(uint16_t client_port, uint16_t bridge_port) {
    return "strict_chain\n"
           "quiet_mode\n"
           "tcp_read_time_out 15000\n"
           "tcp_connect_time_out 8000\n"
           "[ProxyList]\n"
           "socks5 127.0.0.1 " +
           std::to_string(client_port) +
           "\n"
           "socks5 127.0.0.1 " +
           std::to_string(bridge_port) + "\n";
}

TEST(Proxychains, CurlReachesTheSiteThroughClientAndBridge) {
    socke2e::TempDir dir;
    const std::string page = socke2e::pattern(3 << 20, 11);
    socke2e::write_file(dir.file("page.bin"), page);
    socke2e::WebSite site;
    std::string why;
    ASSERT_TRUE(site.start(dir.path(), why)) << why;

    struct Case {
        const char* name;
        std::vector<std::string> bridge_args;
        bool fetched;        // curl gets the page, or fails
        const char* logged;  // a line of the bridge's holds this ("" for none)
    };
    const Case cases[] = {
        {"-socks-private", {"-socks", "-socks-private"}, true, ""},
        {"private destinations refused", {"-socks"}, false, "is at a private address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-state", dir.file(std::string(c.name) + ".json")};
        args.insert(args.end(), c.bridge_args.begin(), c.bridge_args.end());
        BridgeProcess bridge(args);
        ASSERT_TRUE(bridge.ok()) << bridge.error();
        socke2e::Proxy proxy(bridge.cert());
        ASSERT_TRUE(proxy.wait_listening()) << proxy.process().stderr_text();
        const std::string conf = dir.file("proxychains.conf");
        socke2e::write_file(conf, chain_config(proxy.port(), bridge.port()));

        const std::string out = dir.file("got.bin");
        testsupport::Process curl({"proxychains4", "-f", conf, "curl", "-sS", "--max-time", "30", "-o", out,
                                   "http://127.0.0.1:" + std::to_string(site.port()) + "/page.bin"});
        auto status = curl.wait_exit(60s);
        ASSERT_TRUE(status.has_value()) << "curl ran past a minute";
        if (c.fetched) {
            EXPECT_EQ(*status, 0) << curl.stderr_text() << bridge.process().stderr_text();
            EXPECT_EQ(socke2e::sha256_hex(socke2e::read_file(out)), socke2e::sha256_hex(page));
        } else {
            EXPECT_NE(*status, 0) << "fetched past a bridge that refuses private destinations";
        }
        if (*c.logged) {
            EXPECT_TRUE(bridge.process().wait_line(c.logged, 3s, true)) << bridge.process().stderr_text();
        }
    }
}

}  // namespace
