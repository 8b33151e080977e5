// The relays: how the end of one side reaches the other, what a failing side
// logs, the registry of relayed connections, buffer reuse, and the UDP
// association's ownership of its two sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "testing.h"

using namespace socks5test;

namespace {

// A server whose CONNECTs reach a peer the test drives by hand.
struct HandPeer {
    RawListener dest;
    LogCapture log;
    std::shared_ptr<socks5::Server> server = std::make_shared<socks5::Server>();
    std::unique_ptr<Running> run;
    std::unique_ptr<RawClient> client, peer;

    HandPeer() {
        server->error_log = log.func();
        run = std::make_unique<Running>(server);
        client = std::make_unique<RawClient>(run->port);
        client->send(hex_bytes("05 01 00"));
        EXPECT_EQ(hex_of(client->recv(2)), "05 00");
        client->send(cat({hex_bytes("05 01 00"), loopback(dest.port())}));
        EXPECT_EQ(client->recv(10).size(), 10u);
        peer = dest.accept();
        EXPECT_TRUE(peer->connected());
    }
    size_t tracked() {
        std::lock_guard lk(server->mu);
        return server->active_conn ? server->active_conn->size() : 0;
    }
    // The relay registers its pair just after the reply, so look for a while.
    bool tracked_within(size_t n, std::chrono::milliseconds d = 2s) {
        for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
            if (tracked() == n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return tracked() == n;
    }
    bool untracked_within(std::chrono::milliseconds d) { return tracked_within(0, d); }
};

}  // namespace

// The client's half-close stays with the relay: the destination keeps
// talking, and its end reaches the client as the end of the stream.
TEST(Relay, ClientHalfCloseIsNotPassedOn) {
    HandPeer h;
    EXPECT_TRUE(h.tracked_within(2)) << "both connections are registered while relayed";
    h.client->send(text("request"));
    EXPECT_EQ(h.peer->recv(7), text("request"));
    h.client->shutdown_write();
    EXPECT_TRUE(h.peer->quiet_for(200ms)) << "the destination does not see the end of the stream";
    h.peer->send(text("answer after the client's half-close"));
    EXPECT_EQ(h.client->recv(36), text("answer after the client's half-close"));
    h.peer->close();
    EXPECT_TRUE(h.client->closed_by_peer());
    EXPECT_TRUE(h.untracked_within(2s));
    EXPECT_TRUE(h.log.lines().empty()) << "clean ends log nothing:\n" << h.log.joined();
}

// A destination that ends first is no reason for the client to wait forever
// (a response that runs until the connection closes, say): the client reads
// the end of the stream while its own side stays open until it ends it.
TEST(Relay, DestinationEndReachesTheClient) {
    HandPeer h;
    h.peer->send(text("whole body"));
    h.peer->close();
    EXPECT_EQ(h.client->recv(10), text("whole body"));
    EXPECT_TRUE(h.client->closed_by_peer());
    EXPECT_EQ(h.tracked(), 2u) << "the client's direction is still open";
    h.client->close();
    EXPECT_TRUE(h.untracked_within(2s));
}

TEST(Relay, FailingSideIsLogged) {
    HandPeer h;
    uint16_t peer_port = h.dest.port();
    // A reset from the destination, not a clean end.
    linger lg{1, 0};
    setsockopt(h.peer->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    h.peer->close();
    EXPECT_TRUE(h.client->closed_by_peer());
    ASSERT_TRUE(h.log.wait_count(1)) << h.log.joined();
    std::string line = h.log.lines().front();
    EXPECT_EQ(line.substr(0, 9), "read tcp ");
    EXPECT_NE(line.find("->127.0.0.1:" + std::to_string(peer_port) + ": connection reset by peer"), std::string::npos)
        << line;
    h.client->close();
    EXPECT_TRUE(h.untracked_within(2s));
}

// Each direction borrows one buffer for its whole life, and a new relay gets
// the ones an ended relay gave back: a second relay moving megabytes makes no
// buffer at all.
TEST(Relay, BuffersAreReusedAcrossConnections) {
    Octets chunk(256 * 1024);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>(i * 7);
    const int rounds = 8;
    EchoServer echo(rounds * chunk.size());  // ends each relay from its side once all is back
    auto server = std::make_shared<socks5::Server>();
    Running run(server);
    std::vector<uint64_t> made{socks5::transport_pool().made()};
    for (int conn = 0; conn < 2; conn++) {
        RawClient c(run.port);
        c.send(hex_bytes("05 01 00"));
        ASSERT_EQ(hex_of(c.recv(2)), "05 00");
        c.send(cat({hex_bytes("05 01 00"), loopback(echo.port())}));
        ASSERT_EQ(c.recv(10).size(), 10u);
        for (int i = 0; i < rounds; i++) {
            c.send(chunk);
            ASSERT_EQ(c.recv(chunk.size()), chunk) << "round " << i;
        }
        ASSERT_TRUE(c.closed_by_peer());
        c.close();
        bool ended = false;
        for (int i = 0; i < 200 && !ended; i++) {
            {
                std::lock_guard lk(server->mu);
                ended = server->active_conn->empty();
            }
            if (!ended) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(ended) << "relay " << conn << " did not end";
        made.push_back(socks5::transport_pool().made());
    }
    EXPECT_LE(made[1] - made[0], 2u);
    EXPECT_EQ(made[2], made[1]) << "the second relay made buffers of its own";
}

// Relayed connections that wait for data hold no relay buffer: a thousand
// idle connections would otherwise pin two 64 KiB buffers each. Data that
// arrives later still gets through intact in both directions.
TEST(Relay, IdleConnectionsHoldNoBuffers) {
    const uint64_t before = socks5::transport_pool().made();
    std::vector<std::unique_ptr<HandPeer>> pairs;
    for (int i = 0; i < 24; i++) {
        pairs.push_back(std::make_unique<HandPeer>());
        ASSERT_TRUE(pairs.back()->tracked_within(2));
    }
    std::this_thread::sleep_for(50ms);  // every relay is now waiting on its sockets
    EXPECT_LE(socks5::transport_pool().made() - before, 2u) << "idle relays took buffers";
    for (size_t i = 0; i < pairs.size(); i++) {
        auto up = text("up " + std::to_string(i)), down = text("down " + std::to_string(i));
        pairs[i]->client->send(up);
        EXPECT_EQ(pairs[i]->peer->recv(up.size()), up);
        pairs[i]->peer->send(down);
        EXPECT_EQ(pairs[i]->client->recv(down.size()), down);
    }
    // One at a time, the traffic needed one buffer per direction at most.
    EXPECT_LE(socks5::transport_pool().made() - before, 4u);
}

TEST(Relay, UDPConnClosesBothSocketsOnce) {
    // Absent sockets make no association.
    EXPECT_EQ(socks5::new_udp_conn(nullptr, nullptr), nullptr);

    struct Case {
        const char* name;
        bool peer_closes;  // the control connection ends (the watcher closes) or the owner closes
    } cases[] = {{"owner closes", false}, {"control connection ends", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = base::block_on(socks5::TcpListener::listen("127.0.0.1:0")).value();
        RawClient control(l->addr().port);
        base::StreamPtr tcp = base::block_on(l->accept()).conn;
        auto udp = std::make_shared<asio::ip::udp::socket>(base::io());
        udp->open(asio::ip::udp::v4());
        udp->bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        uint16_t udp_port = udp->local_endpoint().port();

        std::shared_ptr<socks5::UDPConn> conn;
        on_io([&] { conn = socks5::new_udp_conn(udp, tcp); });
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->local_addr().text(), "127.0.0.1:" + std::to_string(udp_port));
        EXPECT_FALSE(conn->close_ch()->closed());
        control.send(text("ignored"));  // the watcher drops what arrives

        if (c.peer_closes) {
            control.close();
            for (int i = 0; i < 200 && !conn->close_ch()->closed(); i++) std::this_thread::sleep_for(5ms);
        } else {
            base::Error first, second;
            on_io([&] {
                first = conn->close();
                second = conn->close();
            });
            EXPECT_FALSE(first) << first.text();
            EXPECT_FALSE(second) << "closing again is no error";
            EXPECT_TRUE(control.closed_by_peer()) << "the control connection is closed with it";
        }
        EXPECT_TRUE(conn->close_ch()->closed());
        EXPECT_FALSE(udp->is_open());
        // A read on the closed association fails at once, as the relay expects.
        std::string read_err = base::block_on([](std::shared_ptr<socks5::UDPConn> u) -> asio::awaitable<std::string> {
            uint8_t b[4];
            auto r = co_await u->read_from_udp(b);
            co_return r.error().text();
        }(conn));
        EXPECT_EQ(read_err, "read udp 127.0.0.1:" + std::to_string(udp_port) + ": use of closed network connection");
        on_io([l] { l->close(); });
    }
}

// An association that names 0.0.0.0:0 as its client accepts nobody's datagrams.
TEST(Relay, UDPClientAddressGatesTheRelay) {
    UDPEcho target;
    auto server = std::make_shared<socks5::Server>();
    server->bind_ip = "127.0.0.1";
    Running run(server);
    RawClient control(run.port);
    control.send(hex_bytes("05 01 00"));
    ASSERT_EQ(hex_of(control.recv(2)), "05 00");
    control.send(hex_bytes("05 03 00 01 00 00 00 00 00 00"));
    auto reply = control.recv(10);
    ASSERT_EQ(reply.size(), 10u);
    uint16_t relay_port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
    RawUDP me;
    me.send_to(relay_port, cat({hex_bytes("00 00 00"), loopback(target.port()), text("x")}));
    EXPECT_FALSE(me.recv(200ms));
    EXPECT_TRUE(control.quiet_for(50ms)) << "the association goes on";
}

// The set of recent targets keeps the newest ones; sending to a target again
// makes it new.
TEST(Relay, RecentTargetsForgetTheLeastRecent) {
    socks5::RecentTargets set(3);
    for (const char* t : {"a", "b", "c"}) set.touch(t);
    set.touch("a");  // now b is the least recent
    set.touch("d");
    EXPECT_EQ(set.size(), 3u);
    EXPECT_FALSE(set.contains("b"));
    for (const char* t : {"a", "c", "d"}) EXPECT_TRUE(set.contains(t)) << t;
    set.touch("d");  // touching the newest again changes nothing
    set.touch("e");
    EXPECT_FALSE(set.contains("c"));
    EXPECT_TRUE(set.contains("a"));

    socks5::RecentTargets none(0);
    none.touch("a");
    EXPECT_FALSE(none.contains("a"));
}

// A client that sends to more targets than the association keeps: the
// target it sent to before all of them can no longer answer, and answers
// again once the client sends to it anew.
TEST(Relay, UDPAssociationKeepsABoundedSetOfTargets) {
    UDPEcho echo;
    auto server = std::make_shared<socks5::Server>();
    server->bind_ip = "127.0.0.1";
    Running run(server);
    RawUDP me, target;
    RawClient control(run.port);
    control.send(hex_bytes("05 01 00"));
    ASSERT_EQ(hex_of(control.recv(2)), "05 00");
    control.send(cat({hex_bytes("05 03 00"), loopback(me.port())}));
    auto reply = control.recv(10);
    ASSERT_EQ(reply.size(), 10u);
    uint16_t relay_port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
    const Octets to_target = cat({hex_bytes("00 00 00"), loopback(target.port())});

    me.send_to(relay_port, cat({to_target, text("hi")}));
    ASSERT_TRUE(target.recv());
    target.send_to(relay_port, text("first"));
    auto back = me.recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, cat({to_target, text("first")}));

    // Addresses in 127.77/16 that nobody serves, in rounds short enough for
    // the relay's socket to hold; the echo's answer shows a round was read.
    const Octets to_echo = cat({hex_bytes("00 00 00"), loopback(echo.port()), text("e")});
    for (size_t sent = 0; sent < socks5::kUdpTargetsKept;) {
        for (int i = 0; i < 64 && sent < socks5::kUdpTargetsKept; i++, sent++) {
            Octets addr = {1, 127, 77, static_cast<uint8_t>(sent >> 8), static_cast<uint8_t>(sent & 0xff)};
            me.send_to(relay_port, cat({hex_bytes("00 00 00"), addr, port_bytes(9), text("x")}));
        }
        me.send_to(relay_port, to_echo);
        ASSERT_TRUE(me.recv()) << "after " << sent << " targets";
    }
    target.send_to(relay_port, text("late"));
    EXPECT_FALSE(me.recv(200ms)) << "a forgotten target is a stranger";

    me.send_to(relay_port, cat({to_target, text("again")}));
    ASSERT_TRUE(target.recv());
    target.send_to(relay_port, text("second"));
    back = me.recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, cat({to_target, text("second")}));
}
