/*
 * Drives the bridge dialer from the carrier connection through the obfs4 handshake to the finished
 * stream. Most tests plug a Recorder in as the carrier, which hands the dialer an in-memory server
 * or an error and notes what was asked for; the last one leaves the carrier unset and dials real
 * TCP. The carrier has to be set before the dial. Afterwards the tests read the outcome from the
 * returned stream or error and from the state the fake server kept.
 */
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <numeric>

#include "base/runtime.h"
#include "base/tcp.h"
#include "bridge/dialer.h"
#include "obfs4/handshake.h"
#include "obfs4/test_server.h"

namespace {

using namespace std::chrono_literals;
using obfs4test::FakeServerConn;
using obfs4test::Identity;

// Sends the identity through pack_cert and back, so the dialer gets its node id and key the way a
// user's certificate would supply them. The check is an EXPECT because a gtest ASSERT cannot be
// used in a function that returns a value.
std::shared_ptr<bridge::Dialer> dialer_for(const Identity& who) {
    obfs4::NodeId id;
    std::copy(who.id.begin(), who.id.end(), id.begin());
    auto d = bridge::new_dialer_from_cert(bridge::pack_cert(id, who.pub_b));
    EXPECT_TRUE(d.ok());
    return d.value();
}

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int closed_port() {
    // Port 0 lets the system pick a free port, which is known only after the bind.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    int port = a.local_endpoint().port();
    a.close();
    return port;
}

// A DialFunc that hands out one prepared connection and records its calls.
struct Recorder {
    // Shared with the test, which inspects the server after the dialer has let go of it.
    std::shared_ptr<base::Stream> conn;
    // When set, it wins over conn.
    base::Error fail;
    std::vector<std::pair<std::string, std::string>> calls;
    base::DialFunc fn() {
        // The function holds a pointer to this Recorder, so the Recorder must outlive every dial
        // made through it. A call is noted before its outcome is chosen, so failed dials count
        // too.
        return [this](std::string network, std::string address) -> asio::awaitable<base::Result<base::StreamPtr>> {
            calls.emplace_back(network, address);
            if (fail) co_return fail;
            co_return conn;
        };
    }
};

TEST(Dial, ThroughDialFuncWithTheHandshakeDeadline) {
    auto who = Identity::make(9);
    auto server = std::make_shared<FakeServerConn>(who, obfs4::epoch_hour_now());
    Recorder rec;
    rec.conn = server;
    auto d = dialer_for(who);
    d->carrier_dial = rec.fn();
    // Taken before the dial, so the deadline measured from here is 60 seconds plus the little time
    // spent before it was set; the bounds below leave a second either way.
    auto before = std::chrono::steady_clock::now();
    auto s = base::block_on(d->dial("tcp", "bridge.example:443"));
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], std::make_pair(std::string("tcp"), std::string("bridge.example:443")));
    ASSERT_TRUE(server->reply) << "the server refused our request";

    // 60 seconds for the handshake, then no deadline at all.
    ASSERT_GE(server->read_deadlines.size(), 2u);
    ASSERT_TRUE(server->read_deadlines.front());
    auto limit = *server->read_deadlines.front() - before;
    EXPECT_GE(limit, 59s);
    EXPECT_LE(limit, 61s);
    // A deadline left in place would cut off a healthy stream a minute after it was opened.
    EXPECT_FALSE(server->read_deadlines.back());
    EXPECT_FALSE(server->write_deadlines.back());

    // The stream speaks frames both ways.
    std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    auto w = base::block_on(s.value()->write(hello));
    ASSERT_TRUE(w.ok());
    obfs4::FrameDecoder dec(obfs4test::server_recv_key(server->reply->okm));
    std::vector<uint8_t> got;
    // The frames lie back to back in one buffer, and each decode says how many bytes it used.
    // Requiring more than zero keeps this loop from spinning forever on an incomplete frame.
    for (size_t off = 0; off < server->frames.size();) {
        auto st = dec.decode(std::span<const uint8_t>(server->frames).subspan(off));
        ASSERT_TRUE(st.ok() && st->consumed > 0);
        off += st->consumed;
        // Input can be consumed before a whole frame is out; there is no packet to parse yet.
        if (!st->plaintext) continue;
        auto pkt = obfs4::parse_packet(*st->plaintext);
        got.insert(got.end(), pkt->payload.begin(), pkt->payload.end());
    }
    EXPECT_EQ(got, hello);

    server->send_payload(hello);
    // Larger than the five bytes sent, so the count returned by the read has to mark where the
    // data ends.
    std::vector<uint8_t> buf(16);
    auto r = base::block_on(s.value()->read(buf));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value())), hello);
    // The dial named bridge.example:443, yet the stream reports the address of the connection
    // underneath it.
    EXPECT_EQ(s.value()->remote_addr().text(), "127.0.0.2:2222");
}

// The client cannot tell the two causes apart: either way it sees the connection end, and must
// both report that and close its side.
TEST(Dial, HandshakeFailureClosesTheConnection) {
    auto who = Identity::make(10);
    struct Case {
        const char* name;
        Identity server;
        int64_t epoch;
    } cases[] = {
        // The server cannot find our mark and never answers.
        {"other_server", Identity::make(11), obfs4::epoch_hour_now()},
        // The server's clock is two hours off: it refuses our MAC.
        {"clock_skew", who, obfs4::epoch_hour_now() + 2},
    };
    for (const auto& c : cases) {
        auto server = std::make_shared<FakeServerConn>(c.server, c.epoch);
        Recorder rec;
        rec.conn = server;
        auto d = dialer_for(who);
        d->carrier_dial = rec.fn();
        auto s = base::block_on(d->dial("tcp", "127.0.0.1:1"));
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error().text(), "obfs4 handshake: EOF") << c.name;
        // The prefix added to the text must not hide the cause from callers that test for EOF.
        EXPECT_TRUE(base::is(s.error(), base::ErrEOF()));
        EXPECT_TRUE(server->closed) << c.name;
    }
}

TEST(Dial, DialFuncErrorComesBackUnchanged) {
    auto who = Identity::make(12);
    Recorder rec;
    rec.fail = base::Error::make("kcp: no route");
    auto d = dialer_for(who);
    d->carrier_dial = rec.fn();
    auto s = base::block_on(d->dial("tcp", "10.0.0.1:99"));
    ASSERT_FALSE(s.ok());
    // Compares the error itself, not just its text, so wrapping it would fail here.
    EXPECT_TRUE(s.error().same(rec.fail));
    EXPECT_FALSE(base::is(s.error(), bridge::ErrCannotDial()));
    auto s2 = base::block_on(d->dial_context(base::Context::background(), "tcp", "10.0.0.1:99"));
    EXPECT_TRUE(s2.error().same(rec.fail));
    // One call from dial and one from dial_context: both go through the carrier function.
    EXPECT_EQ(rec.calls.size(), 2u);
}

TEST(Dial, BadIatModeRefusedBeforeAnyConnection) {
    // One above the highest mode, 2, and one below the lowest, 0. The cast is needed because no
    // enumerator has these values.
    for (int mode : {3, -1}) {
        Recorder rec;
        auto d = dialer_for(Identity::make(13));
        d->iat_mode = static_cast<obfs4::IatMode>(mode);
        d->carrier_dial = rec.fn();
        auto s = base::block_on(d->dial("tcp", "127.0.0.1:1"));
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), "invalid iat-mode '" + std::to_string(mode) + "'");
        EXPECT_TRUE(rec.calls.empty());
    }
}

TEST(Dial, DefaultConnectFailures) {
    auto d = dialer_for(Identity::make(14));
    std::string addr = "127.0.0.1:" + std::to_string(closed_port());

    // With no carrier function set, dial connects by itself and puts ErrCannotDial around the
    // failure; dial_context, below, returns the plain connect error.
    auto s = base::block_on(d->dial("tcp", addr));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::is(s.error(), bridge::ErrCannotDial()));
    EXPECT_EQ(s.error().text(), "cannot dial: dial tcp " + addr + ": connect: connection refused");

    auto c = base::block_on(d->dial_context(base::Context::background(), "tcp", addr));
    ASSERT_FALSE(c.ok());
    EXPECT_FALSE(base::is(c.error(), bridge::ErrCannotDial()));
    EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": connect: connection refused");

    // Dial hands back TCP or nothing.
    auto u = base::block_on(d->dial("udp", addr));
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(base::is(u.error(), bridge::ErrCannotDial()));

    // A context that has ended fails the connect with its own error.
    auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
    // Cancelled before the dial begins, so the result must be the cancellation and not the refusal
    // this port gave above.
    cancel();
    auto x = base::block_on(d->dial_context(ctx, "tcp", addr));
    ASSERT_FALSE(x.ok());
    EXPECT_TRUE(base::is(x.error(), base::ErrCanceled())) << x.error().text();
}

}  // namespace
