// curl through corvane-client -kcp: every CONNECT rides a KCP session to
// Debian's kcp-go, which pipes it to obfs4proxy in front of a local web site.
//
//   curl -> corvane-client -kcp -> kcp-go peer -> obfs4proxy -> web site
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "peers/kcp_peer/kcp_peer.h"
#include "peers/obfs4_server.h"
#include "socks_e2e/chain.h"

namespace {

using namespace std::chrono_literals;

TEST(KcpChain, EightMebibytesArriveIntactAndEveryConnectSaysKcp) {
    socke2e::TempDir dir;
    std::string www = dir.file("www");
    std::filesystem::create_directory(www);
    const std::string big = socke2e::pattern(8 << 20, 8);
    socke2e::write_file(www + "/big.bin", big);
    socke2e::write_file(www + "/index.html", "through kcp\n");

    socke2e::WebSite site;
    std::string why;
    ASSERT_TRUE(site.start(www, why)) << why;
    testpeers::Obfs4Server bridge("127.0.0.1:" + std::to_string(site.port()));
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    auto kcp = peers::KcpPeer::pipe("127.0.0.1:" + std::to_string(bridge.port()));
    socke2e::Proxy proxy(bridge.cert(), {"-kcp"});
    ASSERT_TRUE(proxy.wait_listening()) << proxy.process().stderr_text();

    const std::string url_base = "http://" + kcp->address() + "/";
    std::string got = dir.file("got.bin");
    // The 32-segment windows and the 100 ms flush hold one session near
    // 440 KB/s, so 8 MiB takes some 20-40 s with the slow start; the limit
    // leaves room for a loaded machine.
    auto run = socke2e::curl({"-sS", "--socks5", proxy.address(), url_base + "big.bin", "-o", got}, 180s);
    ASSERT_TRUE(run.status.has_value()) << "curl ran past its limit";
    ASSERT_EQ(*run.status, 0) << run.err;
    std::string body = socke2e::read_file(got);
    ASSERT_EQ(body.size(), big.size());
    EXPECT_EQ(socke2e::sha256_hex(body), socke2e::sha256_hex(big));

    auto small = socke2e::curl({"-sS", "--socks5", proxy.address(), url_base + "index.html", "-o", dir.file("i.html")},
                               60s);
    ASSERT_TRUE(small.status.has_value());
    EXPECT_EQ(*small.status, 0) << small.err;
    EXPECT_EQ(socke2e::read_file(dir.file("i.html")), "through kcp\n");

    // One "Dialing kcp://" line per CONNECT, naming the address asked for.
    int dials = 0;
    for (const std::string& line : socke2e::log_lines(proxy.process().stderr_text()))
        if (line == "Dialing kcp://" + kcp->address()) dials++;
    EXPECT_EQ(dials, 2) << proxy.process().stderr_text();
}

}  // namespace
