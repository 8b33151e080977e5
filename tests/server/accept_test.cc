// The accept path without sockets: Obfs4Server::handle fed a scripted
// client, and the handshake limits.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/runtime.h"
#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "obfs4/probdist.h"
#include "server/handlers.h"
#include "server/limits.h"
#include "server/obfs4_server.h"
#include "support/memory_stream.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    randombytes_buf(v.data(), v.size());
    return v;
}

obfs4::KeyMaterial half(const obfs4::KeyMaterialBoth& okm, size_t i) {
    return obfs4::KeyMaterial(okm.data() + i * obfs4::kKeyMaterialLength, obfs4::kKeyMaterialLength);
}

// A client as the server's connection sees it: it sends `hello`; once the
// server has written a whole reply, one payload frame sealed with the keys
// that reply gives; then the end of the stream. Without a `client` it sends
// the hello bytes alone, as a probe would.
class ScriptedClient : public testsupport::MemoryStream {
public:
    ScriptedClient(std::vector<uint8_t> hello, obfs4::ClientHandshake* client, std::string first_payload)
        : MemoryStream({std::move(hello)}), client_(client), first_payload_(std::move(first_payload)) {}

    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override {
        if (!hello_sent_) {
            hello_sent_ = true;
            co_return co_await MemoryStream::read(buf);
        }
        if (client_ && !okm_) {
            auto got = client_->parse_response(written);
            if (got.ok() && got.value()) {
                okm_ = got.value()->okm;
                response_length = got.value()->response_length;
                obfs4::FrameEncoder enc(half(*okm_, 0));
                std::vector<uint8_t> f(obfs4::kMaximumSegmentLength);
                auto n = enc.encode_packet(
                    obfs4::kPacketTypePayload,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(first_payload_.data()),
                                             first_payload_.size()),
                    0, f);
                EXPECT_TRUE(n.ok());
                std::memcpy(buf.data(), f.data(), n.value());
                co_return n.value();
            }
        }
        co_return base::ErrEOF();
    }

    const std::optional<obfs4::KeyMaterialBoth>& okm() const { return okm_; }
    size_t response_length = 0;

private:
    bool hello_sent_ = false;
    obfs4::ClientHandshake* client_;
    std::string first_payload_;
    std::optional<obfs4::KeyMaterialBoth> okm_;
};

// A bridge with a fresh identity, and hellos of our own for it or another.
struct Bridge {
    server::BridgeState state{obfs4::ServerIdentity::generate(), obfs4::IatMode::kNone};
    obfs4::SessionKey session = obfs4::generate_session_key();

    std::unique_ptr<obfs4::ClientHandshake> client(const obfs4::ServerIdentity& who) const {
        return std::make_unique<obfs4::ClientHandshake>(who.node_id, who.public_key, session, obfs4::epoch_hour_now(),
                                                        random_bytes(300));
    }
    std::shared_ptr<server::Obfs4Server> server(server::StreamHandler h) const {
        server::AcceptSettings s;
        // Refused connections are drained until their deadline; a scripted
        // one ends at once anyway.
        s.handshake_timeout = std::chrono::milliseconds(200);
        return std::make_shared<server::Obfs4Server>(state, s, std::move(h));
    }
};

struct Frame {
    uint8_t type;
    std::vector<uint8_t> payload;
    size_t wire;  // the frame's length on the wire
};

std::vector<Frame> frames_of(obfs4::FrameDecoder& dec, std::span<const uint8_t> in) {
    std::vector<Frame> out;
    size_t frame_start = 0, pos = 0;
    while (pos < in.size()) {
        auto st = dec.decode(in.subspan(pos));
        if (!st.ok()) {
            ADD_FAILURE() << "frame " << out.size() << ": " << st.error().text();
            break;
        }
        if (st.value().consumed == 0) break;
        pos += st.value().consumed;
        if (!st.value().plaintext) continue;
        auto pkt = obfs4::parse_packet(*st.value().plaintext);
        if (!pkt.ok()) {
            ADD_FAILURE() << pkt.error().text();
            break;
        }
        out.push_back(
            Frame{pkt.value().type, {pkt.value().payload.begin(), pkt.value().payload.end()}, pos - frame_start});
        frame_start = pos;
    }
    return out;
}

TEST(Accept, StreamGoesOnFromTheSeedFrameAndPadsToTheTableItAnnounced) {
    Bridge b;
    auto hello = b.client(b.state.identity);
    constexpr int kWrites = 300;
    std::string up_seen;
    auto handler = [&up_seen](base::StreamPtr s) -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64);
        auto r = co_await s->read(buf);
        if (r.ok()) up_seen.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value()));
        for (int i = 0; i < kWrites; i++) {
            std::vector<uint8_t> small(static_cast<size_t>(1 + i % 40), static_cast<uint8_t>(i));
            co_await s->write(small);
        }
    };
    auto conn = std::make_shared<ScriptedClient>(std::vector<uint8_t>(hello->request().begin(), hello->request().end()),
                                                 hello.get(), "up the stream");
    base::block_on(b.server(handler)->handle(conn));

    ASSERT_TRUE(conn->okm()) << "no reply the client accepts";
    EXPECT_EQ(up_seen, "up the stream");
    obfs4::FrameDecoder dec(half(*conn->okm(), 1));
    auto frames = frames_of(dec, std::span<const uint8_t>(conn->written).subspan(conn->response_length));
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0].type, obfs4::kPacketTypePrngSeed);
    ASSERT_TRUE(std::equal(frames[0].payload.begin(), frames[0].payload.end(), b.state.identity.drbg_seed.begin(),
                           b.state.identity.drbg_seed.end()));

    // Each write is one payload frame and the padding behind it; the burst
    // ends, modulo a full segment, at a length the table can draw (a drawn
    // full segment ends it on a segment boundary).
    obfs4::WeightedDist table(0, static_cast<int>(obfs4::kMaximumSegmentLength), b.state.identity.drbg_seed);
    std::vector<bool> drawable(obfs4::kMaximumSegmentLength + 1);
    for (size_t i = 0; i < table.values().size(); i++)
        if (table.weights()[i] > 0) drawable[static_cast<size_t>(table.values()[i])] = true;
    std::vector<size_t> bursts;
    for (size_t i = 1; i < frames.size(); i++) {
        if (!frames[i].payload.empty() || bursts.empty()) bursts.push_back(0);
        bursts.back() += frames[i].wire;
    }
    ASSERT_EQ(bursts.size(), static_cast<size_t>(kWrites));
    for (size_t i = 0; i < bursts.size(); i++) {
        const size_t tail = bursts[i] % obfs4::kMaximumSegmentLength;
        ASSERT_TRUE(drawable[tail] || (tail == 0 && drawable[obfs4::kMaximumSegmentLength]))
            << "write " << i << " padded to " << bursts[i] << ", which the announced table cannot draw";
    }
}

// A refused hello gets not one byte back, and the connection is closed.
TEST(Accept, RefusedHellosGetNoAnswer) {
    Bridge b;
    const auto other = obfs4::ServerIdentity::generate();
    auto good = b.client(b.state.identity);
    const std::vector<uint8_t> good_hello(good->request().begin(), good->request().end());
    auto elsewhere = b.client(other);
    int served = 0;
    auto srv = b.server([&served](base::StreamPtr s) -> asio::awaitable<void> {
        served++;
        std::vector<uint8_t> buf(16);
        co_await s->read(buf);
        s->close();
    });
    // Accepted once: the replay rows below come after it.
    {
        auto conn = std::make_shared<ScriptedClient>(good_hello, good.get(), "x");
        base::block_on(srv->handle(conn));
        ASSERT_EQ(served, 1);
        ASSERT_TRUE(conn->okm());
    }
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Row> rows = {
        {"random bytes", random_bytes(9000)},
        {"the same hello again", good_hello},
        {"a hello for another identity",
         std::vector<uint8_t>(elsewhere->request().begin(), elsewhere->request().end())},
        {"a hello cut short of its MAC",
         std::vector<uint8_t>(good_hello.begin(), good_hello.end() - obfs4::kMacLength - 1)},
    };
    for (const auto& row : rows) {
        auto conn = std::make_shared<ScriptedClient>(row.bytes, nullptr, "");
        base::block_on(srv->handle(conn));
        EXPECT_TRUE(conn->written.empty()) << row.name << ": " << conn->written.size() << " bytes answered";
        EXPECT_TRUE(conn->closed) << row.name;
    }
    EXPECT_EQ(served, 1);
    EXPECT_EQ(srv->handshakes_under_way(), 0u);
}

TEST(HandshakeLimits, CapsPerSourceAndInTotalAndGivesSlotsBack) {
    server::HandshakeLimits limits(4, 2);
    auto a = asio::ip::make_address("192.0.2.1");
    auto v6 = asio::ip::make_address("2001:db8:1:2::1");
    auto v6_same64 = asio::ip::make_address("2001:db8:1:2:ffff::9");
    auto v6_other64 = asio::ip::make_address("2001:db8:1:3::1");
    auto a1 = limits.enter(a), a2 = limits.enter(a);
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(limits.enter(a)) << "a third from one address";
    EXPECT_FALSE(limits.enter(asio::ip::make_address("::ffff:192.0.2.1"))) << "the same address, v4-mapped";
    auto b1 = limits.enter(v6);
    ASSERT_TRUE(b1);
    auto b2 = limits.enter(v6_same64);
    ASSERT_TRUE(b2);
    EXPECT_FALSE(limits.enter(v6)) << "a third from one /64";
    EXPECT_FALSE(limits.enter(v6_other64)) << "the total is reached";
    EXPECT_EQ(limits.under_way(), 4u);
    a1.reset();
    auto c = limits.enter(v6_other64);
    EXPECT_TRUE(c) << "a slot given back is free again";
    a2.reset();
    b1.reset();
    b2.reset();
    c.reset();
    EXPECT_EQ(limits.under_way(), 0u);
    auto again1 = limits.enter(a), again2 = limits.enter(a);
    EXPECT_TRUE(again1 && again2) << "an address whose slots all went back starts from none";
}

// What SOCKS inside a stream may dial without -socks-private: the edges of
// each private range, and their public neighbours.
TEST(SocksInside, PrivateAddressesAreTheRangesAndNothingBeside) {
    struct Case {
        const char* address;
        bool is_private;
    };
    const Case cases[] = {
        {"0.0.0.0", true},
        {"10.0.0.1", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"127.0.0.1", true},
        {"127.255.0.1", true},
        {"169.254.1.1", true},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.168.1.1", true},
        {"192.169.0.0", false},
        {"224.0.0.1", true},
        {"255.255.255.255", true},
        {"93.184.216.34", false},
        {"::", true},
        {"::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"fc00::1", true},
        {"fdff::1", true},
        {"ff02::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"2001:db8::1", false},
        {"2606:4700::1111", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server::is_private_address(asio::ip::make_address(c.address)), c.is_private) << c.address;
}

}  // namespace
