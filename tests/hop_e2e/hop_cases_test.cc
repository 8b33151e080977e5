// The hop client in this process, against real obfs4proxy servers whose far
// side is a script: how it starts and refuses to, how it lives without a
// stream, how it replaces a stream that breaks, and the relay faults it must
// survive.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "client/events.h"
#include "hop_e2e/harness.h"
#include "peers/kcp_peer/kcp_peer.h"
#include "support/loopback.h"

namespace hope2e {
namespace {

const std::string kBadCert = "not-a-cert";
const std::string kBadCertError = "cert length 7 is invalid";

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Position of the first event whose message contains `needle`, or -1.
int first_index(const std::vector<Event>& events, const std::string& needle) {
    for (size_t i = 0; i < events.size(); i++)
        if (events[i].message.find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
}

class HopCase : public ::testing::Test {
protected:
    static void SetUpTestSuite() { identity = new Identity(make_identity()); }
    static void TearDownTestSuite() {
        delete identity;
        identity = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(identity->error.empty()) << identity->error; }

    const Identity& id() const { return *identity; }
    // A seed whose single port is free now: nothing listens there yet.
    static std::pair<int64_t, int> one_free_port() {
        int64_t seed = free_seed(1, false, seed_start());
        return {seed, seeded_ports(seed, 1).front()};
    }

private:
    static Identity* identity;
};

Identity* HopCase::identity = nullptr;

// Every way Start refuses to run: the error it returns and the one event
// line (if any) that says why, followed by "Start function ended" in the
// state "STOPPED".
TEST_F(HopCase, StartRefusals) {
    auto [seed, port] = one_free_port();
    // Holds a local address so that binding it must fail.
    uint16_t busy_port = 0;
    int busy_fd = testsupport::bind_loopback(SOCK_DGRAM, busy_port);
    ASSERT_GE(busy_fd, 0);
    std::string busy = "127.0.0.1:" + std::to_string(busy_port);

    struct Case {
        const char* name;
        std::function<void(client::HoppingConfig&)> change;
        const base::Error* named;  // the error must be this one, when set
        std::string error_text;
        std::string event;  // an Error() event before the end, when set
    } cases[] = {
        {"port count 0", [](auto& c) { c.port_count = 0; }, &client::ErrBadConfig(), "configuration error",
         "Cannot start proxy server, no valid endpoints"},
        {"no remotes",
         [](auto& c) {
             c.remotes.clear();
             c.certs.clear();
         },
         &client::ErrBadConfig(), "configuration error", "Cannot start proxy server, no valid endpoints"},
        {"first certificate does not decode", [](auto& c) { c.certs = {kBadCert}; }, nullptr,
         "could not dial obfs4 remote: " + kBadCertError, ""},
        // Found by a hop instead, it would end the hopping in the middle of a run.
        {"a later certificate does not decode",
         [&](auto& c) {
             c.remotes = {"127.0.0.1", "127.0.0.1"};
             c.certs = {id().cert, kBadCert};
         },
         nullptr, "could not dial obfs4 remote: " + kBadCertError, ""},
        {"local address taken", [&](auto& c) { c.proxy_addr = busy; }, nullptr,
         "error accepting udp connection: listen udp " + busy + ": bind: address already in use",
         "Could not dial obfs4 remote: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client::HoppingConfig cfg = hop_config(id().cert, seed, 1, 30, 1);
        c.change(cfg);
        HopRun run(cfg);
        auto [ok, err] = run.stop();
        EXPECT_FALSE(ok);
        EXPECT_EQ(err.text(), c.error_text);
        if (c.named) {
            EXPECT_TRUE(base::is(err, *c.named));
        }
        EXPECT_FALSE(run.client->is_started());
        auto events = run.log->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().message, "Start function ended");
        EXPECT_EQ(events.back().state, "STOPPED");
        int errors = static_cast<int>(
            std::count_if(events.begin(), events.end(), [](const Event& e) { return e.error; }));
        if (c.event.empty()) {
            EXPECT_EQ(errors, 0) << run.log->dump();
        } else {
            EXPECT_EQ(errors, 1) << run.log->dump();
            EXPECT_NE(first_index(events, c.event), -1) << run.log->dump();
        }
    }
    close(busy_fd);
}

TEST_F(HopCase, SecondStartIsRefusedWhileTheFirstRuns) {
    auto [seed, port] = one_free_port();
    HopRun run(hop_config(id().cert, seed, 1, 30, 1));
    ASSERT_TRUE(run.wait_bound()) << run.log->dump();

    auto [ok, err] = run.client->start();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(base::is(err, client::ErrAlreadyRunning())) << err.text();
    EXPECT_EQ(run.client->state(), client::ClientState::kRunning) << client::state_text(run.client->state());
    auto events = run.log->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events[events.size() - 2].error);
    EXPECT_EQ(events[events.size() - 2].message, "Cannot start proxy server, already running");
    EXPECT_EQ(events.back().message, "Start function ended");
    EXPECT_EQ(events.back().state, "RUNNING");

    // The first Start is unharmed and ends as usual with its context.
    auto [ok1, err1] = run.stop();
    EXPECT_TRUE(ok1);
    EXPECT_FALSE(err1) << err1.text();
    events = run.log->events();
    EXPECT_EQ(events.back().message, "Start function ended");
    EXPECT_EQ(events.back().state, "STOPPED");
}

// No server at first: the first dial and two hops fail (counted 1, 2 for
// the one address), datagrams are dropped for want of a stream; then a
// server appears, the next hop reaches it and the relay works over it.
TEST_F(HopCase, WithoutAStreamUntilTheFirstSuccessfulHop) {
    auto [seed, port] = one_free_port();
    std::string address = "127.0.0.1:" + std::to_string(port);
    // The port stays without a server for seconds.
    PortHold hold(port);
    ASSERT_TRUE(hold.ok()) << "port " << port << " taken";
    HopRun run(hop_config(id().cert, seed, 1, 1, 1));
    auto bound = run.wait_bound();
    ASSERT_TRUE(bound) << run.log->dump();

    UdpPeer peer;
    peer.send(*bound, text("too early"));
    ASSERT_TRUE(run.log->wait_for("Cannot get connection: no usable connection", 1, 5s)) << run.log->dump();
    // The endpoint backs off 2 s, then 4 s between these failures.
    ASSERT_TRUE(run.log->wait_for("(failures: 2)", 1, 15s)) << run.log->dump();

    ScriptedSide side(echo_frames);
    hold.release();
    Obfs4Proxy server(id(), address, side.address());
    ASSERT_TRUE(server.ok()) << server.error();
    // ... and 8 s after the second.
    ASSERT_TRUE(run.log->wait_for("Dialed new remote", 1, 20s)) << run.log->dump();
    auto reply = peer.ask(*bound, text("over the hop"), 5s);
    ASSERT_TRUE(reply) << run.log->dump();
    EXPECT_EQ(*reply, text("over the hop"));

    auto events = run.log->events();
    SCOPED_TRACE(run.log->dump());
    auto start_fail = run.log->matching("Could not dial obfs4 remote: ");
    ASSERT_GE(start_fail.size(), 3u);
    EXPECT_TRUE(start_fail[0].error);
    EXPECT_EQ(start_fail[0].message.find("(failures:"), std::string::npos);  // Start's own dial is not counted
    EXPECT_NE(start_fail[1].message.find(" (failures: 1)"), std::string::npos);
    EXPECT_NE(start_fail[2].message.find(" (failures: 2)"), std::string::npos);
    EXPECT_GE(run.log->count("Dialing new remote: " + address), 3);
    EXPECT_GE(run.log->count("Did not get obfs4: "), 2);
    // Dropped for want of a stream only until the hop succeeded.
    auto dropped = run.log->matching("Cannot get connection: ");
    ASSERT_FALSE(dropped.empty());
    EXPECT_FALSE(dropped[0].error);
    EXPECT_EQ(dropped[0].state, "RUNNING");
    int last_drop = -1;
    for (size_t i = 0; i < events.size(); i++)
        if (events[i].message.find("Cannot get connection: ") != std::string::npos) last_drop = static_cast<int>(i);
    EXPECT_LT(last_drop, first_index(events, "Dialed new remote"));
}

// A stream that breaks is dropped at once, datagrams go on over the next
// newest one, and a replacement is dialed without waiting out the pause, to
// an endpoint other than the one that failed. Two servers on the client's
// two endpoints; the draw always takes the last endpoint not backing off,
// so the first hop goes to endpoint 1 and a replacement for it to 0.
TEST_F(HopCase, BrokenStreamIsReplacedAtOnce) {
    struct Case {
        const char* name;
        uint64_t min_hop;
        bool hop_first;  // wait for the first hop, so that two streams are open
        size_t killed;   // the server whose stream breaks: the newest's
        size_t replacement;
    };
    const Case cases[] = {
        {"newest of two breaks: the older carries on", 6, true, 1, 0},
        {"the only stream breaks", 60, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpEcho echo;
        Unframer unframer("127.0.0.1", echo.port(), false);
        ASSERT_TRUE(unframer.ok()) << unframer.error();
        int64_t seed = free_seed(2, false, seed_start());
        ASSERT_GE(seed, 0);
        std::vector<int> ports = seeded_ports(seed, 2);
        std::vector<std::unique_ptr<Obfs4Proxy>> servers;
        for (int p : ports) {
            servers.push_back(std::make_unique<Obfs4Proxy>(id(), "127.0.0.1:" + std::to_string(p), unframer.address()));
            ASSERT_TRUE(servers.back()->ok()) << servers.back()->error();
        }
        client::HoppingConfig cfg = hop_config(id().cert, seed, 2, c.min_hop, 0);
        cfg.draw = [](int64_t n) { return n - 1; };
        HopRun run(cfg);
        auto bound = run.wait_bound();
        ASSERT_TRUE(bound) << run.log->dump();
        if (c.hop_first) {
            ASSERT_TRUE(run.log->wait_for("Dialed new remote", 1, 15s)) << run.log->dump();
        }
        int dialed = run.log->count("Dialed new remote");

        // Traffic every 5 ms across the break; the server goes 1 s in.
        TrafficReport report;
        std::thread traffic([&] { report = run_traffic(*bound, 4s, 5ms, 0); });
        std::this_thread::sleep_for(1s);
        std::string broken = "127.0.0.1:" + std::to_string(ports[c.killed]);
        servers[c.killed].reset();
        auto killed_at = std::chrono::steady_clock::now();
        bool dropped = run.log->wait_for("Dropping failed connection to " + broken, 1, 5s);
        bool replaced = run.log->wait_for("Dialed new remote", dialed + 1, 5s);
        double replaced_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
        traffic.join();
        SCOPED_TRACE(run.log->dump());
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(replaced);
        // The server's own stop takes part of this; the regular hop is at
        // least 4 s away.
        EXPECT_LT(replaced_after, 3.5);
        EXPECT_GE(run.log->count("Hopping at once to replace a lost connection"), 1);
        auto hops = run.log->matching("HOPPING to ");
        ASSERT_FALSE(hops.empty());
        EXPECT_EQ(hops.back().message, "HOPPING to 127.0.0.1:" + std::to_string(ports[c.replacement]));
        // At most a second's worth of datagrams lost, none of them mangled.
        EXPECT_EQ(report.corrupt, 0) << report.summary();
        EXPECT_GE(report.echoed, report.sent - 200) << report.summary();
        std::printf("[ figures  ] %s: %s; replaced %.2f s after the kill\n", c.name, report.summary().c_str(),
                    replaced_after);
        run.stop();
    }
}

// Over KCP each dial announces itself through the client's own event line,
// in the state the client is in at that moment: "STARTING" for the first
// stream, "RUNNING" for the hops.
TEST_F(HopCase, KcpDialsAnnounceThemselvesInTheClientsState) {
    int64_t seed = free_seed(1, true, seed_start());
    ASSERT_GE(seed, 0);
    int port = seeded_ports(seed, 1).front();
    std::string address = "127.0.0.1:" + std::to_string(port);
    ScriptedSide side(echo_frames);
    Obfs4Proxy server(id(), "127.0.0.1:0", side.address());
    ASSERT_TRUE(server.ok()) << server.error();
    auto kcp = peers::KcpPeer::pipe(server.address(), address);

    client::HoppingConfig cfg = hop_config(id().cert, seed, 1, 1, 1);
    cfg.carrier = bridge::Carrier::kKcp;
    HopRun run(cfg);
    auto bound = run.wait_bound();
    ASSERT_TRUE(bound) << run.log->dump();
    ASSERT_TRUE(run.log->wait_for("Dialed new remote", 1, 10s)) << run.log->dump();

    auto dials = run.log->matching("Dialing kcp://");
    ASSERT_GE(dials.size(), 2u) << run.log->dump();
    for (size_t i = 0; i < dials.size(); i++) {
        EXPECT_EQ(dials[i].message, "Dialing kcp://" + address);
        EXPECT_FALSE(dials[i].error);
        EXPECT_EQ(dials[i].state, i == 0 ? "STARTING" : "RUNNING");
    }
    UdpPeer peer;
    auto reply = peer.ask(*bound, text("over kcp"), 5s);
    ASSERT_TRUE(reply) << run.log->dump();
    EXPECT_EQ(*reply, text("over kcp"));
}

// The relay faults: each server side below breaks the relay for good under
// the plain reading of the design, and must cost no more than the one
// datagram concerned.
class RelayFault : public HopCase {
protected:
    // One server at the client's only endpoint, no hopping during the test.
    void start(ScriptedSide::Script script) {
        auto [seed, port] = one_free_port();
        side_ = std::make_unique<ScriptedSide>(std::move(script));
        server_ = std::make_unique<Obfs4Proxy>(id(), "127.0.0.1:" + std::to_string(port), side_->address());
        ASSERT_TRUE(server_->ok()) << server_->error();
        run_ = std::make_unique<HopRun>(hop_config(id().cert, seed, 1, 300, 1));
        auto bound = run_->wait_bound();
        ASSERT_TRUE(bound) << run_->log->dump();
        bound_ = *bound;
        ASSERT_EQ(run_->log->count("Could not dial"), 0) << run_->log->dump();
    }
    void TearDown() override {
        run_.reset();
        server_.reset();
        side_.reset();
    }

    std::unique_ptr<ScriptedSide> side_;
    std::unique_ptr<Obfs4Proxy> server_;
    std::unique_ptr<HopRun> run_;
    asio::ip::udp::endpoint bound_;
    UdpPeer peer_;
};

TEST_F(RelayFault, OversizedFrameIsDroppedAndTheStreamStaysInStep) {
    // Each datagram comes back behind a frame announcing 65508 bytes, one
    // more than any datagram buffer holds, whose body looks like frames of
    // "bad": read out of step, those would reach OpenVPN.
    start([](int fd) {
        Bytes bogus = {0xE4, 0xFF};
        while (bogus.size() < 2 + 65508) bogus.insert(bogus.end(), {3, 0, 'b', 'a', 'd'});
        bogus.resize(2 + 65508);
        while (auto d = read_frame(fd)) {
            if (!write_all(fd, bogus) || !write_all(fd, frame(*d))) return;
        }
    });
    testing::internal::CaptureStdout();
    for (const char* word : {"first", "second"}) {
        peer_.send(bound_, text(word));
        auto reply = peer_.recv(5s);
        ASSERT_TRUE(reply) << run_->log->dump();
        EXPECT_EQ(*reply, text(word)) << "got " << reply->size() << " bytes";
    }
    auto stray = peer_.recv(500ms);
    EXPECT_FALSE(stray) << "a stray datagram of " << stray->size() << " bytes";
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Recovered panic: "), std::string::npos) << printed;
    EXPECT_EQ(run_->log->count("Reading/framing error"), 0) << run_->log->dump();
}

TEST_F(RelayFault, DatagramBeforeOpenVPNHasSpokenIsDropped) {
    start([](int fd) {
        if (!write_all(fd, frame(text("early")))) return;
        echo_frames(fd);
    });
    ASSERT_TRUE(run_->log->wait_for("No OpenVPN peer yet, dropping a datagram of 5 bytes", 1, 5s)) << run_->log->dump();
    auto reply = peer_.ask(bound_, text("hello"), 5s);
    ASSERT_TRUE(reply) << run_->log->dump();
    EXPECT_EQ(*reply, text("hello"));
    // Dropped, not kept for later.
    auto stray = peer_.recv(500ms);
    EXPECT_FALSE(stray) << "a stray datagram of " << stray->size() << " bytes";
}

TEST_F(RelayFault, ANewOpenVPNAddressIsLoggedOncePerChange) {
    start(echo_frames);
    UdpPeer moved;
    const std::string a = "127.0.0.1:" + std::to_string(peer_.port()), b = "127.0.0.1:" + std::to_string(moved.port());
    ASSERT_TRUE(peer_.ask(bound_, text("one"), 5s)) << run_->log->dump();
    EXPECT_EQ(run_->log->count("OpenVPN peer moved"), 0) << "the first address is no move";
    // Replies follow the move; staying put logs nothing more.
    for (const char* word : {"two", "three", "four"}) {
        auto reply = moved.ask(bound_, text(word), 5s);
        ASSERT_TRUE(reply) << run_->log->dump();
        EXPECT_EQ(*reply, text(word));
    }
    ASSERT_TRUE(peer_.ask(bound_, text("back"), 5s)) << run_->log->dump();
    auto moves = run_->log->matching("OpenVPN peer moved");
    ASSERT_EQ(moves.size(), 2u) << run_->log->dump();
    EXPECT_EQ(moves[0].message, "OpenVPN peer moved from " + a + " to " + b);
    EXPECT_EQ(moves[1].message, "OpenVPN peer moved from " + b + " to " + a);
    EXPECT_FALSE(moves[0].error);
    EXPECT_EQ(moves[0].state, "RUNNING");
}

TEST_F(RelayFault, FailedSendLosesOnlyThatDatagram) {
    start(echo_frames);
    // A datagram from the broadcast address of 127/8 makes that address the
    // peer; sending its echo back there fails, since the client's socket may
    // not broadcast. Only a raw socket can forge that source.
    if (!send_spoofed("127.255.255.255", 40000, bound_, text("doomed")))
        GTEST_SKIP() << "raw sockets need CAP_NET_RAW, which this process lacks";
    ASSERT_TRUE(run_->log->wait_for("Write err from ", 1, 5s)) << run_->log->dump();
    auto failed = run_->log->matching("Write err from ");
    EXPECT_TRUE(failed[0].error);
    EXPECT_NE(failed[0].message.find(" to 127.255.255.255:40000: "), std::string::npos) << failed[0].message;

    auto reply = peer_.ask(bound_, text("still here"), 5s);
    ASSERT_TRUE(reply) << run_->log->dump();
    EXPECT_EQ(*reply, text("still here"));
}

TEST_F(HopCase, ZeroJitterPausesForTheMinimumAlone) {
    auto [seed, port] = one_free_port();
    ScriptedSide side(echo_frames);
    Obfs4Proxy server(id(), "127.0.0.1:" + std::to_string(port), side.address());
    ASSERT_TRUE(server.ok()) << server.error();
    HopRun run(hop_config(id().cert, seed, 1, 1, 0));
    auto bound = run.wait_bound();
    ASSERT_TRUE(bound) << run.log->dump();
    ASSERT_TRUE(run.log->wait_for("Dialed new remote", 2, 10s)) << run.log->dump();
    for (const auto& e : run.log->matching("Sleeping ")) EXPECT_EQ(e.message, "Sleeping 1 seconds...");
    UdpPeer peer;
    auto reply = peer.ask(*bound, text("jitterless"), 5s);
    ASSERT_TRUE(reply) << run.log->dump();
    EXPECT_EQ(*reply, text("jitterless"));
}

}  // namespace
}  // namespace hope2e
