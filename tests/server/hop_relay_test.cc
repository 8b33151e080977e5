// The server's hop relay over plain TCP streams on loopback, in front of a
// UDP socket of the test's own in OpenVPN's place, which sees where each
// datagram comes from: the frame cutter, the session hints, and which
// streams share a socket toward OpenVPN.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/tcp.h"
#include "hop_e2e/harness.h"
#include "server/hop_relay.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using hope2e::frame;
using hope2e::read_frame;
using hope2e::write_all;
using server::FrameCutter;
using server::HopRelay;
using server::SessionHint;

// ---- the frame cutter ----

struct CutOutcome {
    std::vector<Bytes> datagrams;
    bool bad = false;
};

// Feeds `chunks` one read each and cuts after every read.
CutOutcome cut(const std::vector<Bytes>& chunks) {
    FrameCutter c;
    CutOutcome out;
    for (const auto& chunk : chunks) {
        auto room = c.room();
        EXPECT_GE(room.size(), chunk.size());
        std::copy(chunk.begin(), chunk.end(), room.begin());
        c.took(chunk.size());
        for (;;) {
            auto next = c.next();
            if (!next.ok()) {
                EXPECT_TRUE(base::is(next.error(), server::ErrBadFrame())) << next.error().text();
                out.bad = true;
                return out;
            }
            if (!next.value()) break;
            out.datagrams.emplace_back(next.value()->begin(), next.value()->end());
        }
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TEST(FrameCutter, CutsWholeFramesAndRefusesBadLengths) {
    const Bytes a = pattern(1, 1), b = pattern(1200, 2), biggest = pattern(hop::kMaxUdpLen, 3);
    const Bytes zero = {0, 0}, over = {0xe4, 0xff};  // 65508: one past the largest
    struct Row {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<Bytes> want;
        bool bad;
    } rows[] = {
        {"two frames in one read", {cat({frame(a), frame(b)})}, {a, b}, false},
        {"header split from its datagram", {Bytes{0xb0}, cat({Bytes{0x04}, b})}, {b}, false},
        {"the largest datagram, then one more", {cat({frame(biggest), frame(a)})}, {biggest, a}, false},
        {"length 0", {cat({frame(a), zero, frame(b)})}, {a}, true},
        {"one past the largest", {cat({frame(a), over})}, {a}, true},
        {"nothing but a header byte", {Bytes{0x05}}, {}, false},
    };
    for (const auto& row : rows) {
        CutOutcome got = cut(row.chunks);
        EXPECT_EQ(got.datagrams, row.want) << row.name;
        EXPECT_EQ(got.bad, row.bad) << row.name;
    }
}

// A long run of frames of every size fed in reads that cut them anywhere:
// the buffer moves what is left of a frame to its front without losing it.
TEST(FrameCutter, KeepsFramesWholeAcrossReadsOfAnySize) {
    Bytes stream;
    std::vector<Bytes> want;
    for (size_t i = 0; i < 300; i++) {
        size_t n = i % 3 == 0 ? 60000 + i : 1 + (i * 37) % 1500;
        want.push_back(pattern(n, static_cast<uint8_t>(i)));
        auto f = frame(want.back());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    FrameCutter c;
    std::vector<Bytes> got;
    size_t at = 0, step = 1;
    while (at < stream.size()) {
        auto room = c.room();
        size_t n = std::min({room.size(), stream.size() - at, step});
        std::copy_n(stream.begin() + static_cast<ptrdiff_t>(at), n, room.begin());
        c.took(n);
        at += n;
        step = step * 3 % 70001 + 1;
        while (auto next = c.next().value()) got.emplace_back(next->begin(), next->end());
    }
    EXPECT_FALSE(c.partial());
    EXPECT_EQ(got, want);
}

// ---- what OpenVPN's packets say ----

// An OpenVPN control packet from a client: opcode and key ID, the 8-byte
// session ID, then the rest.
Bytes control(unsigned opcode, uint64_t session_id, size_t rest = 20) {
    Bytes b = {static_cast<uint8_t>(opcode << 3)};
    for (int i = 7; i >= 0; i--) b.push_back(static_cast<uint8_t>(session_id >> (8 * i)));
    Bytes tail = pattern(rest, static_cast<uint8_t>(session_id));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}
// P_DATA_V2 with key ID 1 and a 3-byte peer ID.
Bytes data_v2(uint32_t peer, size_t rest = 40) {
    Bytes b = {static_cast<uint8_t>(9 << 3 | 1), static_cast<uint8_t>(peer >> 16), static_cast<uint8_t>(peer >> 8),
               static_cast<uint8_t>(peer)};
    Bytes tail = pattern(rest, static_cast<uint8_t>(peer));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(SessionHint, ReadsTheIdsOpenVpnSendsInTheClear) {
    using K = SessionHint::Kind;
    struct Row {
        const char* name;
        Bytes packet;
        SessionHint want;
    } rows[] = {
        {"hard reset v2", control(7, 0x0102030405060708), {K::kSessionId, 0x0102030405060708}},
        {"hard reset v3", control(10, 42), {K::kSessionId, 42}},
        {"control", control(4, 0xfedcba9876543210), {K::kSessionId, 0xfedcba9876543210}},
        {"ack", control(5, 7, 0), {K::kSessionId, 7}},
        {"control with wrapped key", control(11, 9), {K::kSessionId, 9}},
        {"data v2", data_v2(0x000102), {K::kPeerId, 0x000102}},
        {"data v2 without a peer id yet", data_v2(0xffffff), {}},
        {"data v1", Bytes{6 << 3, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
        {"control cut short", Bytes{4 << 3, 1, 2, 3}, {}},
        {"data v2 cut short", Bytes{9 << 3, 1, 2}, {}},
        {"opcode 0", Bytes(16, 0), {}},
        {"opcode past the last", Bytes(16, 12 << 3), {}},
        {"empty", Bytes{}, {}},
    };
    for (const auto& row : rows) EXPECT_EQ(server::session_hint(row.packet), row.want) << row.name;
}

// ---- the relay ----

// A UDP socket on 127.0.0.1 in OpenVPN's place.
class FakeOpenVpn {
public:
    FakeOpenVpn() { fd_ = testsupport::bind_loopback(SOCK_DGRAM, port_, 1 << 20); }
    ~FakeOpenVpn() {
        if (fd_ >= 0) close(fd_);
    }
    asio::ip::udp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

    struct Got {
        Bytes d;
        sockaddr_in from;
        uint16_t port() const { return ntohs(from.sin_port); }
    };
    std::optional<Got> recv(std::chrono::milliseconds limit = 3s) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        Got g{Bytes(65536), {}};
        socklen_t len = sizeof g.from;
        ssize_t n = recvfrom(fd_, g.d.data(), g.d.size(), 0, reinterpret_cast<sockaddr*>(&g.from), &len);
        if (n < 0) return std::nullopt;
        g.d.resize(static_cast<size_t>(n));
        return g;
    }
    void send(const sockaddr_in& to, const Bytes& d) {
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Closes the socket and keeps its port free, as a stopped OpenVPN would.
    void stop() {
        close(fd_);
        fd_ = -1;
    }
    // Binds the same port again.
    bool restart() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = testsupport::loopback_addr(port_);
        return bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// One client stream: a blocking TCP socket on the test's side, its accepted
// end relayed by `relay` on the process executor.
struct Link {
    int fd = -1;
    std::future<base::Error> done;
    std::shared_ptr<server::HopRelayCounts> counts = std::make_shared<server::HopRelayCounts>();
    ~Link() {
        if (fd >= 0) close(fd);
    }
    bool send(const Bytes& datagram) const { return write_all(fd, frame(datagram)); }
    // The next frame back, or nothing within the limit.
    std::optional<Bytes> reply(std::chrono::milliseconds limit = 3s) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        return read_frame(fd);
    }
    // Whether the server ended the stream: the end of it within the limit.
    bool ended_by_server(std::chrono::milliseconds limit = 3s) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        uint8_t b;
        return recv(fd, &b, 1, 0) == 0;
    }
};

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        listen_fd_ = testsupport::listen_loopback(listen_port_);
        ASSERT_GE(listen_fd_, 0);
        relay_ = std::make_shared<HopRelay>(openvpn_.endpoint());
    }
    void TearDown() override { close(listen_fd_); }

    // A stream from `source` (a loopback address) to the relay.
    std::unique_ptr<Link> open(const char* source = "127.0.0.1") {
        auto link = std::make_unique<Link>();
        link->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, source, &src.sin_addr);
        sockaddr_in to = testsupport::loopback_addr(listen_port_);
        EXPECT_EQ(bind(link->fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
        EXPECT_EQ(connect(link->fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        int accepted = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0);
        auto promise = std::make_shared<std::promise<base::Error>>();
        link->done = promise->get_future();
        // Streams take the I/O threads in turn, as the listener spreads
        // them: a session's streams then work on its socket from several.
        auto ex = base::executor_of(next_thread_++ % base::io_threads());
        base::block_on([](int fd, asio::any_io_executor on, std::shared_ptr<HopRelay> relay,
                          std::shared_ptr<std::promise<base::Error>> p,
                          std::shared_ptr<server::HopRelayCounts> counts) -> asio::awaitable<void> {
            asio::ip::tcp::socket sock(on);
            sock.assign(asio::ip::tcp::v4(), fd);
            auto stream = std::make_shared<base::TcpStream>(std::move(sock));
            base::spawn_on(
                on,
                [](std::shared_ptr<HopRelay> r, base::StreamPtr s, std::shared_ptr<std::promise<base::Error>> pr,
                   std::shared_ptr<server::HopRelayCounts> c) -> asio::awaitable<void> {
                    pr->set_value(co_await r->serve(std::move(s), c.get()));
                }(relay, stream, p, counts));
            co_return;
        }(accepted, ex, relay_, promise, link->counts));
        return link;
    }

    // Sends `d` on `link` and returns where OpenVPN saw it come from.
    uint16_t source_of(const Link& link, const Bytes& d) {
        EXPECT_TRUE(link.send(d));
        auto got = openvpn_.recv();
        EXPECT_TRUE(got.has_value());
        if (!got) return 0;
        EXPECT_EQ(got->d, d);
        last_from_ = got->from;
        return got->port();
    }

    FakeOpenVpn openvpn_;
    std::shared_ptr<HopRelay> relay_;
    sockaddr_in last_from_{};
    size_t next_thread_ = 0;
    int listen_fd_ = -1;
    uint16_t listen_port_ = 0;
};

TEST_F(Relay, EachFrameIsOneDatagramAndEachReplyOneFrame) {
    auto link = open();
    const Bytes sizes_first = control(7, 1);
    source_of(*link, sizes_first);
    // Several frames in one write come out as as many datagrams, in order.
    std::vector<Bytes> burst;
    for (size_t n : {1, 1200, 1200, 1200, 65507, 3}) burst.push_back(pattern(n, static_cast<uint8_t>(n)));
    Bytes all;
    for (const auto& d : burst) {
        auto f = frame(d);
        all.insert(all.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(write_all(link->fd, all));
    for (const auto& d : burst) {
        auto got = openvpn_.recv();
        ASSERT_TRUE(got) << d.size();
        EXPECT_EQ(got->d, d);
        openvpn_.send(got->from, got->d);
    }
    for (const auto& d : burst) EXPECT_EQ(link->reply(), d) << d.size();
    shutdown(link->fd, SHUT_WR);
    ASSERT_EQ(link->done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(base::is(link->done.get(), base::ErrEOF()));
    EXPECT_EQ(link->counts->to_udp, burst.size() + 1);
    EXPECT_EQ(link->counts->to_stream, burst.size());
}

// Which streams OpenVPN sees as one client: a session's streams share the
// socket, whatever the order of their packets; other sessions get their own.
TEST_F(Relay, StreamsOfOneOpenVpnSessionShareItsAddress) {
    auto first = open();
    uint16_t alice = source_of(*first, control(7, 0xa11ce));
    // The same session's control packets on a new stream (a hop in the
    // middle of the TLS handshake), then its data packets.
    auto hop1 = open();
    EXPECT_EQ(source_of(*hop1, control(4, 0xa11ce)), alice);
    EXPECT_EQ(source_of(*hop1, data_v2(3)), alice);
    // A stream that starts with a data packet of a peer ID the session used.
    auto hop2 = open();
    EXPECT_EQ(source_of(*hop2, data_v2(3)), alice);

    // Another client: another session ID, another address; and its peer
    // ID sent from elsewhere is not taken for the session's.
    auto bob = open();
    uint16_t bob_port = source_of(*bob, control(7, 0xb0b));
    EXPECT_NE(bob_port, alice);
    auto stranger = open("127.0.0.2");
    uint16_t stranger_port = source_of(*stranger, data_v2(3));
    EXPECT_NE(stranger_port, alice);
    EXPECT_NE(stranger_port, bob_port);
    // Nothing to go by (P_DATA_V1): a socket of its own.
    auto plain = open();
    uint16_t plain_port = source_of(*plain, Bytes{6 << 3, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_NE(plain_port, alice);
    EXPECT_NE(plain_port, bob_port);
    EXPECT_EQ(relay_->sessions(), 4u);
}

// Replies follow the stream that spoke last, and a session outlives its
// streams for a while, so a client that comes back keeps its address.
TEST_F(Relay, RepliesGoToTheStreamThatSpokeLast) {
    auto a = open();
    uint16_t port = source_of(*a, control(7, 77));
    sockaddr_in client = last_from_;
    EXPECT_EQ(source_of(*a, data_v2(5)), port);
    auto b = open();
    EXPECT_EQ(source_of(*b, data_v2(5)), port);
    auto c = open();
    EXPECT_EQ(source_of(*c, control(4, 77)), port);
    openvpn_.send(client, pattern(100, 1));
    EXPECT_EQ(c->reply(), pattern(100, 1));
    EXPECT_FALSE(a->reply(100ms));
    EXPECT_FALSE(b->reply(0ms));
    source_of(*a, data_v2(5));
    openvpn_.send(client, pattern(101, 2));
    EXPECT_EQ(a->reply(), pattern(101, 2));
    EXPECT_FALSE(c->reply(100ms));

    // Every stream gone: the session stays, and a new stream of it gets the
    // same address.
    for (auto* l : {a.get(), b.get(), c.get()}) shutdown(l->fd, SHUT_WR);
    for (auto* l : {a.get(), b.get(), c.get()}) ASSERT_EQ(l->done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(relay_->sessions(), 1u);
    auto back = open();
    EXPECT_EQ(source_of(*back, data_v2(5)), port);
    openvpn_.send(client, pattern(102, 3));
    EXPECT_EQ(back->reply(), pattern(102, 3));
}

// A client that starts a new OpenVPN session on its stream takes its
// socket along: the new session ID finds it, the old one no longer does.
TEST_F(Relay, NewOpenVpnSessionKeepsTheSocket) {
    auto a = open();
    uint16_t port = source_of(*a, control(7, 0x1111));
    // A stream changes its IDs at most once a second.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(source_of(*a, control(7, 0x2222)), port);
    auto b = open();
    EXPECT_EQ(source_of(*b, control(4, 0x2222)), port);
    auto c = open();
    EXPECT_NE(source_of(*c, control(4, 0x1111)), port);
}

// When the stream that reads the replies ends, the session's newest stream
// takes them over at once, before the client speaks on it: a client that
// hopped on an idle tunnel gets the server's next packet without delay.
TEST_F(Relay, RepliesMoveOnWhenTheirStreamEnds) {
    auto older = open();
    uint16_t port = source_of(*older, control(7, 88));
    sockaddr_in client = last_from_;
    auto newer = open();
    EXPECT_EQ(source_of(*newer, control(4, 88)), port);
    auto newest = open();
    EXPECT_EQ(source_of(*newest, control(4, 88)), port);
    // The older one speaks last, then goes: the newest of the others reads.
    EXPECT_EQ(source_of(*older, control(4, 88)), port);
    shutdown(older->fd, SHUT_WR);
    ASSERT_EQ(older->done.wait_for(5s), std::future_status::ready);
    openvpn_.send(client, pattern(200, 4));
    EXPECT_EQ(newest->reply(), pattern(200, 4));
    EXPECT_FALSE(newer->reply(0ms));
}

// A bad frame ends its own stream, after what came before it, and nothing
// else: the session's other stream and the relay go on.
TEST_F(Relay, BadFrameEndsOnlyItsStream) {
    for (const Bytes& bad : {Bytes{0, 0}, Bytes{0xff, 0xff}}) {
        auto good = open();
        auto broken = open();
        uint16_t port = source_of(*good, control(7, bad[0] + 1000));
        const Bytes before = control(4, bad[0] + 1000);
        ASSERT_TRUE(write_all(broken->fd, cat({frame(before), bad, frame(pattern(10, 1))})));
        auto got = openvpn_.recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->d, before);
        EXPECT_EQ(got->port(), port);
        EXPECT_TRUE(broken->ended_by_server());
        ASSERT_EQ(broken->done.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(base::is(broken->done.get(), server::ErrBadFrame()));
        EXPECT_FALSE(openvpn_.recv(200ms)) << "the frame after the bad one went out";
        EXPECT_EQ(source_of(*good, data_v2(1)), port);
    }
}

// While nothing listens at OpenVPN's address the sends come back refused;
// the stream stays and is carried again once OpenVPN is back.
TEST_F(Relay, StreamOutlivesAnAbsentOpenVpn) {
    auto link = open();
    uint16_t port = source_of(*link, control(7, 5));
    openvpn_.stop();
    for (int i = 0; i < 5; i++) ASSERT_TRUE(link->send(control(4, 5)));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(openvpn_.restart());
    EXPECT_EQ(source_of(*link, control(4, 5)), port);
    EXPECT_NE(link->done.wait_for(0s), std::future_status::ready);
}

// A stream that ends before its first datagram, or inside one, never makes
// a session.
TEST_F(Relay, StreamsThatEndEarlyOpenNoSession) {
    struct Row {
        const char* name;
        Bytes sent;
        const base::Error& want;
    } rows[] = {
        {"nothing", {}, base::ErrEOF()},
        {"half a header", {0x10}, base::ErrUnexpectedEOF()},
        {"half a datagram", {0x10, 0x00, 1, 2, 3}, base::ErrUnexpectedEOF()},
    };
    for (const auto& row : rows) {
        auto link = open();
        ASSERT_TRUE(write_all(link->fd, row.sent));
        shutdown(link->fd, SHUT_WR);
        ASSERT_EQ(link->done.wait_for(5s), std::future_status::ready) << row.name;
        EXPECT_TRUE(base::is(link->done.get(), row.want)) << row.name;
    }
    EXPECT_EQ(relay_->sessions(), 0u);
}

}  // namespace
