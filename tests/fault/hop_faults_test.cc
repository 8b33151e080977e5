// Hopping mode when the whole fleet goes away: corvane-client -h relays over
// real obfs4proxy servers, every one of them dies (so every endpoint
// refuses), the client keeps hopping and failing, and once one server is
// back on its seeded port the relay resumes with every datagram intact.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "hop_e2e/harness.h"

namespace {

using namespace hope2e;

TEST(HopFault, EveryEndpointRefusesThenOneComesBackAndTheRelayResumes) {
    Identity id = make_identity();
    ASSERT_TRUE(id.error.empty()) << id.error;
    UdpEcho echo;
    Unframer unframer("127.0.0.1", echo.port(), false);
    ASSERT_TRUE(unframer.ok()) << unframer.error();

    constexpr uint64_t kCount = 3;
    int64_t seed = free_seed(kCount, false, seed_start());
    ASSERT_GE(seed, 0) << "no seed with " << kCount << " free ports";
    std::vector<int> ports = seeded_ports(seed, kCount);
    auto start_server = [&](int port) {
        return std::make_unique<Obfs4Proxy>(id, "127.0.0.1:" + std::to_string(port), unframer.address());
    };
    std::vector<std::unique_ptr<Obfs4Proxy>> fleet;
    for (int p : ports) {
        fleet.push_back(start_server(p));
        ASSERT_TRUE(fleet.back()->ok()) << fleet.back()->error();
    }

    int local = testsupport::free_port(true);
    testsupport::Process client({testsupport::build_path("corvane-client"), "-h", "-r", "127.0.0.1", "-c", id.cert,
                                 "-pc", std::to_string(kCount), "-ps", std::to_string(seed), "-m", "1", "-j", "1", "-p",
                                 std::to_string(local)});
    ASSERT_TRUE(client.wait_line("Sleeping 1 seconds...", 20s, true)) << client.stderr_text();
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(local));
    auto wait_count = [&](const std::string& needle, int at_least, Millis limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (client.count_stderr(needle) < at_least && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        return client.count_stderr(needle) >= at_least;
    };

    TrafficReport before = run_traffic(to, 4s, 5ms, 0);
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_EQ(before.corrupt, 0) << before.summary();
    EXPECT_GE(before.echoed, before.sent - before.sent / 100) << before.summary();

    // Every endpoint refuses from now on. The port the server comes back on
    // is held while it is empty.
    fleet.clear();
    PortHold hold(ports[1]);
    ASSERT_TRUE(hold.ok()) << "port " << ports[1] << " taken";
    int failed = client.count_stderr("Did not get obfs4: ");
    ASSERT_TRUE(wait_count("Did not get obfs4: ", failed + 3, 20s)) << client.stderr_text();
    TrafficReport down = run_traffic(to, 2s, 20ms, 0);
    EXPECT_EQ(down.echoed, 0) << down.summary();
    EXPECT_EQ(down.corrupt, 0) << down.summary();
    EXPECT_FALSE(client.wait_exit(0ms)) << "the client died with its servers:\n" << client.stderr_text();

    // One server back on its port with the fleet's identity.
    int dialed = client.count_stderr("Dialed new remote");
    hold.release();
    auto back = start_server(ports[1]);
    ASSERT_TRUE(back->ok()) << back->error();
    auto t_back = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_count("Dialed new remote", dialed + 1, 60s)) << client.stderr_text();
    double resumed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_back).count();
    TrafficReport after = run_traffic(to, 5s, 5ms);
    EXPECT_EQ(after.corrupt, 0) << after.summary();
    EXPECT_EQ(after.duplicates, 0) << after.summary();
    EXPECT_TRUE(after.big_echoed) << after.summary();
    EXPECT_GE(after.echoed, after.sent - after.sent / 100) << after.summary();

    std::printf(
        "[ figures  ] before: %s\n[ figures  ] all refusing: %s\n[ figures  ] resumed %.1f s after one "
        "server came back: %s; %d failed hops in all\n",
        before.summary().c_str(), down.summary().c_str(), resumed_after, after.summary().c_str(),
        client.count_stderr("Did not get obfs4: "));
    client.signal(SIGINT);
    auto status = client.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

}  // namespace
