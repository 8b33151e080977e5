// corvane-client in hopping mode as a user runs it: datagrams of every size
// keep coming back intact while the client hops between real obfs4proxy
// servers every few seconds, over TCP and over KCP; an interrupt ends it with
// status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "hop_e2e/harness.h"
#include "peers/kcp_peer/kcp_peer.h"

namespace hope2e {
namespace {

// Every "HOPPING to ADDR" target of the client's log.
std::vector<std::string> hop_targets(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    const std::string key = "HOPPING to ";
    while (std::getline(in, line)) {
        auto pos = line.find(key);
        if (pos != std::string::npos) out.push_back(line.substr(pos + key.size()));
    }
    return out;
}

struct Carrier {
    const char* name;
    bool kcp;
    // The hop pause, which is also how long a replaced stream lives on to
    // bring back the echoes still on their way. Over TCP on loopback they
    // take milliseconds. Over KCP an echo waits for the next 100 ms flush,
    // and a lost segment waits at least 200 ms for its first resend, 400 ms
    // more for the next and 800 ms for the one after, with every segment
    // behind it held too. So over KCP one segment lost twice on a loaded
    // machine can hold a stream's echoes past a 1 s pause (the report's
    // echo delays show it); 3 s covers three losses in a row (1.4 s) with
    // room to spare.
    int pause_s;
};

class HopRelay : public ::testing::TestWithParam<Carrier> {};

TEST_P(HopRelay, EchoesComeBackIntactWhileHopping) {
    const bool kcp = GetParam().kcp;
    const std::string pause = std::to_string(GetParam().pause_s);
    Identity id = make_identity();
    ASSERT_TRUE(id.error.empty()) << id.error;

    UdpEcho echo;
    Unframer unframer("127.0.0.1", echo.port(), false);
    ASSERT_TRUE(unframer.ok()) << unframer.error();

    // Over TCP the obfs4 servers themselves listen on the seeded ports; over
    // KCP the kcp-go peers do (on UDP), each piping to an obfs4 server of
    // its own.
    constexpr uint64_t kCount = 4;
    int64_t seed = free_seed(kCount, kcp, seed_start());
    ASSERT_GE(seed, 0) << "no seed with " << kCount << " free ports";
    std::vector<int> ports = seeded_ports(seed, kCount);
    std::set<std::string> seeded;
    for (int p : ports) seeded.insert("127.0.0.1:" + std::to_string(p));

    std::unique_ptr<Obfs4Fleet> fleet;
    std::vector<std::unique_ptr<peers::KcpPeer>> kcp_peers;
    if (!kcp) {
        fleet = std::make_unique<Obfs4Fleet>(id, "127.0.0.1", ports, unframer.address());
        ASSERT_TRUE(fleet->ok()) << fleet->error();
    } else {
        fleet = std::make_unique<Obfs4Fleet>(id, "127.0.0.1", std::vector<int>(kCount, 0), unframer.address());
        ASSERT_TRUE(fleet->ok()) << fleet->error();
        for (size_t i = 0; i < kCount; i++)
            kcp_peers.push_back(peers::KcpPeer::pipe(fleet->at(i).address(), "127.0.0.1:" + std::to_string(ports[i])));
    }

    int local = testsupport::free_port(true);
    std::vector<std::string> argv = {testsupport::build_path("corvane-client"),
                                     "-h",
                                     "-r",
                                     "127.0.0.1",
                                     "-c",
                                     id.cert,
                                     "-pc",
                                     std::to_string(kCount),
                                     "-ps",
                                     std::to_string(seed),
                                     "-m",
                                     pause,
                                     "-j",
                                     "1",
                                     "-p",
                                     std::to_string(local)};
    if (kcp) argv.insert(argv.begin() + 2, "-kcp");
    testsupport::Process client(argv);
    // The hop loop starts once the local socket is bound.
    ASSERT_TRUE(client.wait_line("Sleeping " + pause + " seconds...", 20s, true)) << client.stderr_text();
    ASSERT_EQ(client.count_stderr("Could not dial"), 0) << client.stderr_text();

    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(local));
    TrafficReport rep = run_traffic(to, 20s, 5ms);
    std::string log = client.stderr_text();
    SCOPED_TRACE("seed " + std::to_string(seed) + "; client log:\n" + log);
    std::cout << "[ figures  ] " << GetParam().name << ", seed " << seed << ": " << rep.summary() << "; "
              << client.count_stderr("Dialed new remote") << " hops\n";

    EXPECT_EQ(rep.corrupt, 0) << rep.summary();
    EXPECT_EQ(rep.duplicates, 0) << rep.summary();
    EXPECT_TRUE(rep.big_echoed) << rep.summary();
    // A datagram can only be lost when its echo is still on the way back
    // over a stream at the moment a cleanup closes that stream. A cleanup
    // closes the oldest stream a full pause after a newer one took over the
    // outgoing side, and the pause is well above the echo delays (see
    // Carrier), so nothing should be lost at all; 1% leaves room for a
    // loaded CI machine dropping the odd datagram from a socket buffer, and
    // is still far below what a relay that loses its streams' replies at
    // each hop would show.
    EXPECT_GE(rep.echoed, rep.sent - rep.sent / 100) << rep.summary();

    EXPECT_GE(client.count_stderr("HOPPING to "), 3);
    EXPECT_GE(client.count_stderr("Dialed new remote"), 3);
    EXPECT_GE(client.count_stderr("Cleaning up old connection to "), 3);
    // The hops land on the ports the seeded list gave the servers.
    for (const auto& target : hop_targets(log)) EXPECT_TRUE(seeded.count(target)) << target;
    if (kcp) {
        EXPECT_GE(client.count_stderr("Dialing kcp://"), 4);
    }
    EXPECT_EQ(client.count_stderr("Could not dial"), 0);
    EXPECT_EQ(client.count_stderr("Write err"), 0);

    client.signal(SIGINT);
    auto status = client.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "corvane-client did not end on SIGINT";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(client.count_stderr("Start function ended"), 1);
}

// The count a "Cannot get connection" line stands for: 1, or 1 + N for the
// line that folds N more.
int lines_meant(const std::string& line) {
    const std::string key = " (and ";
    auto at = line.find(key);
    if (at == std::string::npos) return 1;
    return 1 + std::stoi(line.substr(at + key.size()));
}

// With no stream to send over, every datagram is lost and says so; a flood
// of them writes about two lines a second (the first of each second and the
// fold of the rest), and the folds account for every datagram.
TEST(HopRelayLog, LostDatagramsAreFoldedNotOneLineEach) {
    Identity id = make_identity();
    ASSERT_TRUE(id.error.empty()) << id.error;
    // Nothing listens on the seeded port: the first dial fails, and so does
    // every hop that retries it during the flood.
    int64_t seed = free_seed(1, false, seed_start());
    ASSERT_GE(seed, 0);
    int local = testsupport::free_port(true);
    testsupport::Process client({testsupport::build_path("corvane-client"), "-h", "-r", "127.0.0.1", "-c", id.cert,
                                 "-pc", "1", "-ps", std::to_string(seed), "-m", "60", "-j", "1", "-p",
                                 std::to_string(local)});
    ASSERT_TRUE(client.wait_line("Could not dial obfs4 remote", 20s, true)) << client.stderr_text();

    constexpr int kDatagrams = 20000;
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(local));
    UdpPeer peer;
    const auto began = std::chrono::steady_clock::now();
    // 200 datagrams each 10 ms: two seconds of flood, well inside the
    // client's socket buffer.
    for (int i = 0; i < kDatagrams; i++) {
        peer.send(to, Bytes(100, static_cast<uint8_t>(i)));
        if (i % 200 == 199) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1500ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    client.signal(SIGINT);
    auto status = client.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);

    std::string log = client.stderr_text();
    std::istringstream in(log);
    int lines = 0, meant = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("Cannot get connection: no usable connection") == std::string::npos) continue;
        lines++;
        meant += lines_meant(line);
    }
    std::cout << "[ figures  ] " << kDatagrams << " lost datagrams: " << lines << " lines in " << seconds
              << " s, standing for " << meant << "\n";
    SCOPED_TRACE(std::to_string(lines) + " lines in " + std::to_string(seconds) + " s");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2 * (static_cast<int>(seconds) + 2));
    // The exit writes the fold still open; a datagram the kernel dropped
    // would be the only one missing.
    EXPECT_LE(meant, kDatagrams);
    EXPECT_GE(meant, kDatagrams - kDatagrams / 100) << log.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Carriers, HopRelay, ::testing::Values(Carrier{"tcp", false, 1}, Carrier{"kcp", true, 3}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace hope2e
