// A real OpenVPN tunnel through corvane-client in hopping mode.
//
// Two network namespaces made here stand for the user's machine and the
// server's, joined by a veth pair:
//
//   client ns: ping -> OpenVPN client (tun, 10.8.0.2) -> corvane-client -h on 127.0.0.1
//                                                         |  obfs4 streams to 10.99.0.2:<seeded ports>
//   server ns: obfs4proxy x3 -> unframer (shared) -> OpenVPN server on 127.0.0.1 (tun, 10.8.0.1)
//
// The OpenVPN server is reachable from the client side only through the
// obfs4 streams, so every ping that comes back crossed them. The static key
// is made at test time and removed with the test's directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <regex>

#include "hop_e2e/harness.h"
#include "peers/openvpn.h"
#include "support/netns.h"

namespace hope2e {
namespace {

using testpeers::openvpn_argv;
using testsupport::NetnsPair;
using testsupport::TempDir;

int run(const std::vector<std::string>& argv, std::string* out = nullptr, Millis limit = 30s) {
    return testsupport::run_command(argv, out, limit);
}

// "N packets transmitted, M received": M, or -1.
int received(const std::string& ping_output) {
    std::smatch m;
    static const std::regex kRe(R"((\d+) packets transmitted, (\d+) received)");
    if (!std::regex_search(ping_output, m, kRe)) return -1;
    return std::stoi(m[2]);
}

TEST(OpenVPNTunnel, PingsKeepCrossingWhileCorvaneHops) {
    struct stat st {};
    if (stat("/dev/net/tun", &st) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // Missing tools are a broken setup, not a reason to skip.
    for (const char* tool : {"/usr/sbin/openvpn", "/usr/bin/ping"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: make deps installs openvpn and iputils-ping";
    NetnsPair ns;
    if (std::string why = ns.make(); !why.empty()) GTEST_SKIP() << "cannot make network namespaces: " << why;
    TempDir dir("corvane-ovpn");
    ASSERT_FALSE(dir.path().empty());
    std::string key = dir.path() + "/static.key";
    std::string out;
    ASSERT_EQ(run({"openvpn", "--genkey", "secret", key}, &out), 0) << out;

    Identity id = make_identity();
    ASSERT_TRUE(id.error.empty()) << id.error;

    // The server's machine.
    testsupport::Process server(in_netns(
        ns.server(),
        openvpn_argv(key, 0, {"--local", "127.0.0.1", "--lport", "1194", "--ifconfig", "10.8.0.1", "10.8.0.2"})));
    // Without a remote of its own the server completes its start only once
    // its peer has spoken; bound is ready enough.
    ASSERT_TRUE(server.wait_line("link local (bound)", 20s)) << server.stdout_text();
    Unframer unframer("127.0.0.1", 1194, true, ns.server());
    ASSERT_TRUE(unframer.ok()) << unframer.error();
    // A namespace of its own has nothing else listening, so any seed with
    // three distinct ports serves.
    constexpr int64_t kSeed = 7;
    constexpr uint64_t kCount = 3;
    Obfs4Fleet fleet(id, "10.99.0.2", seeded_ports(kSeed, kCount), unframer.address(), ns.server());
    ASSERT_TRUE(fleet.ok()) << fleet.error();

    // The user's machine.
    testsupport::Process corvane(in_netns(
        ns.client(), {testsupport::build_path("corvane-client"), "-h", "-r", "10.99.0.2", "-c", id.cert, "-pc",
                      std::to_string(kCount), "-ps", std::to_string(kSeed), "-m", "1", "-j", "1", "-p", "1195"}));
    ASSERT_TRUE(corvane.wait_line("Sleeping 1 seconds...", 20s, true)) << corvane.stderr_text();
    testsupport::Process vpn(in_netns(
        ns.client(),
        openvpn_argv(key, 1, {"--remote", "127.0.0.1", "1195", "--nobind", "--ifconfig", "10.8.0.2", "10.8.0.1"})));
    ASSERT_TRUE(vpn.wait_line("link local", 20s)) << vpn.stdout_text();

    // The first ping that comes back shows the tunnel is up.
    bool up = false;
    for (int i = 0; i < 20 && !up; i++)
        up = run(in_netns(ns.client(), {"ping", "-c", "1", "-W", "1", "-I", "tun0", "10.8.0.1"}), &out) == 0;
    ASSERT_TRUE(up) << out << "\nOpenVPN client:\n"
                    << vpn.stdout_text() << "\nOpenVPN server:\n"
                    << server.stdout_text();

    int hops_before = corvane.count_stderr("Dialed new remote");
    int cleanups_before = corvane.count_stderr("Cleaning up old connection to ");
    constexpr int kPings = 24;
    int status = run(
        in_netns(ns.client(), {"ping", "-c", std::to_string(kPings), "-i", "0.5", "-W", "2", "-I", "tun0", "10.8.0.1"}),
        &out, 60s);
    int got = received(out);
    int hops = corvane.count_stderr("Dialed new remote") - hops_before;
    int cleanups = corvane.count_stderr("Cleaning up old connection to ") - cleanups_before;
    std::cout << "[ figures  ] " << got << " of " << kPings << " pings back across " << hops << " hops\n";

    EXPECT_GE(hops, 3) << corvane.stderr_text();
    EXPECT_GE(cleanups, 3) << corvane.stderr_text();
    // A ping is lost only when its reply is on its way back over a stream at
    // the moment that stream is retired, a full second after a newer one took
    // over; ping round trips here take milliseconds. Two losses in 24 leave
    // room for a loaded machine, while a relay that broke at each hop would
    // lose far more.
    EXPECT_GE(got, kPings - 2) << out << corvane.stderr_text();
    EXPECT_TRUE(status == 0 || status == 1) << out;
    EXPECT_EQ(corvane.count_stderr("Could not dial"), 0);
    EXPECT_TRUE(vpn.wait_line("Initialization Sequence Completed", 1s)) << vpn.stdout_text();
    EXPECT_TRUE(server.wait_line("Initialization Sequence Completed", 1s)) << server.stdout_text();
}

}  // namespace
}  // namespace hope2e
