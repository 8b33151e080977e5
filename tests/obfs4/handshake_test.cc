#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <set>
#include <thread>

#include <vector>

#include "obfs4/client_factory.h"
#include "obfs4/handshake.h"
#include "obfs4/test_server.h"

namespace {

using obfs4test::Identity;

constexpr int64_t kEpoch = 493000;

std::vector<uint8_t> padding(size_t n) { return std::vector<uint8_t>(n, 0xa5); }

TEST(Handshake, RequestLayout) {
    auto who = Identity::make(1);
    auto key = who.mac_key();
    for (size_t pad : {obfs4::kClientMinPadLength, size_t{1000}, obfs4::kClientMaxPadLength}) {
        auto session = obfs4::generate_session_key();
        obfs4::ClientHandshake hs(who.id, who.pub_b, session, kEpoch, padding(pad));
        auto req = hs.request();
        ASSERT_EQ(req.size(), 64 + pad);
        EXPECT_LE(req.size(), obfs4::kMaxHandshakeLength);
        EXPECT_EQ(0, std::memcmp(req.data(), session.representative.data(), 32));
        auto mark = obfs4test::hmac16(key, session.representative);
        EXPECT_EQ(0, std::memcmp(req.data() + 32 + pad, mark.data(), 16));
        auto mac = obfs4test::hmac16(key, req.first(32 + pad + 16), obfs4test::text_bytes(std::to_string(kEpoch)));
        EXPECT_EQ(0, std::memcmp(req.data() + 48 + pad, mac.data(), 16));
    }
}

// obfs4proxy's client pads its hello with 77 to 8128 octets (hellos of 141
// to 8192; hello_lengths_interop sees them on the wire): ours must reach
// both ends and go past neither. 200,000 draws over 8052 lengths miss an
// end about once in 10^10 runs.
TEST(Handshake, PaddingLengthsSpanObfs4proxysRange) {
    size_t lo = SIZE_MAX, hi = 0;
    for (int i = 0; i < 200000; i++) {
        size_t n = obfs4::random_client_pad_length();
        lo = std::min(lo, n);
        hi = std::max(hi, n);
    }
    EXPECT_EQ(lo, 77u);
    EXPECT_EQ(hi, 8128u);
}

// A fixture with a client request already answered by the test server.
class Response : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = obfs4::generate_session_key();
        hs_.emplace(who_.id, who_.pub_b, session_, kEpoch, padding(100));
        auto r = obfs4test::answer(who_, hs_->request(), kEpoch, 300);
        ASSERT_TRUE(r) << "the test server refused the request";
        reply_ = *r;
    }
    Identity who_ = Identity::make(2);
    obfs4::SessionKey session_;
    std::optional<obfs4::ClientHandshake> hs_;
    obfs4test::ServerReply reply_;
};

TEST_F(Response, AcceptedWithTheServersKeys) {
    auto got = hs_->parse_response(reply_.response);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got.value());
    EXPECT_EQ(got.value()->response_length, reply_.response.size());
    EXPECT_EQ(got.value()->okm, reply_.okm);
}

TEST_F(Response, NeedsMoreUntilMarkAndMacAreWhole) {
    for (size_t n : {size_t{0}, size_t{95}, size_t{96}, reply_.response.size() - 17, reply_.response.size() - 1}) {
        auto got = hs_->parse_response(std::span<const uint8_t>(reply_.response).first(n));
        ASSERT_TRUE(got.ok()) << n << ": " << got.error().text();
        EXPECT_FALSE(got.value()) << n;
    }
}

TEST_F(Response, FramesBehindTheResponseAreLeftForTheStream) {
    auto wire = reply_.response;
    wire.insert(wire.end(), 500, 0x33);
    auto got = hs_->parse_response(wire);
    ASSERT_TRUE(got.ok() && got.value());
    EXPECT_EQ(got.value()->response_length, reply_.response.size());
}

struct Tamper {
    const char* name;
    int where;  // byte offset; negative: from the end
    const base::Error* expect;
};

class TamperedResponse : public Response, public ::testing::WithParamInterface<Tamper> {};

TEST_P(TamperedResponse, Refused) {
    const auto& t = GetParam();
    auto wire = reply_.response;
    size_t at = t.where >= 0 ? static_cast<size_t>(t.where) : wire.size() - static_cast<size_t>(-t.where);
    wire[at] ^= 0x01;
    // Enough bytes behind it that a lost mark is a verdict, not a wait.
    if (t.expect == &obfs4::ErrMarkNotFound()) wire.resize(obfs4::kMaxHandshakeLength, 0);
    auto got = hs_->parse_response(wire);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), *t.expect)) << got.error().text();
}

INSTANTIATE_TEST_SUITE_P(Table, TamperedResponse,
                         ::testing::Values(
                             // Y' changes the mark the client looks for: it is never found.
                             Tamper{"representative", 0, &obfs4::ErrMarkNotFound()},
                             Tamper{"auth", 40, &obfs4::ErrMacMismatch()},  // covered by MAC_S first
                             Tamper{"padding", 100, &obfs4::ErrMacMismatch()},
                             Tamper{"mark", -20, &obfs4::ErrMarkNotFound()},
                             Tamper{"mac", -1, &obfs4::ErrMacMismatch()}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Response, WrongEpochHourFailsTheMac) {
    obfs4::ClientHandshake other(who_.id, who_.pub_b, session_, kEpoch + 1, padding(100));
    auto got = other.parse_response(reply_.response);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), obfs4::ErrMacMismatch()));
}

// A server that knows B and the node id (so its marks and MACs check out)
// but not b: only ntor's AUTH gives it away.
TEST(Handshake, ImpostorCaughtByAuth) {
    auto real = Identity::make(3);
    auto impostor = real;
    impostor.b[0] ^= 0x40;  // a different private key, published B unchanged
    auto session = obfs4::generate_session_key();
    obfs4::ClientHandshake hs(real.id, real.pub_b, session, kEpoch, padding(85));
    auto r = obfs4test::answer(impostor, hs.request(), kEpoch, 0);
    ASSERT_TRUE(r);
    auto got = hs.parse_response(r->response);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), obfs4::ErrAuthMismatch()));
}

TEST(Handshake, MarkBeyondTheLimitIsNotLookedFor) {
    auto who = Identity::make(4);
    auto session = obfs4::generate_session_key();
    obfs4::ClientHandshake hs(who.id, who.pub_b, session, kEpoch, padding(85));
    // Padding so long that MAC_S ends one byte past 8192.
    auto r = obfs4test::answer(who, hs.request(), kEpoch, obfs4::kMaxHandshakeLength - 96 + 1);
    ASSERT_TRUE(r);
    auto got = hs.parse_response(r->response);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), obfs4::ErrMarkNotFound()));

    // At exactly 8192 it is found.
    obfs4::ClientHandshake hs2(who.id, who.pub_b, session, kEpoch, padding(85));
    auto r2 = obfs4test::answer(who, hs2.request(), kEpoch, obfs4::kMaxHandshakeLength - 96);
    auto got2 = hs2.parse_response(r2->response);
    ASSERT_TRUE(got2.ok()) << got2.error().text();
    EXPECT_TRUE(got2.value());
}

TEST(Ntor, LowOrderServerKeyRefused) {
    auto who = Identity::make(5);
    auto session = obfs4::generate_session_key();
    obfs4::Key32 zero{};  // u = 0: every scalar gives the all-zero secret
    auto nt = obfs4::ntor_client(session.private_key, session.public_key, zero, who.pub_b, who.id);
    EXPECT_FALSE(nt.ok);
}

// Both sides must land on the same KEY_SEED and AUTH, and the key material
// of one session must not repeat in another.
TEST(Ntor, SidesAgree) {
    auto who = Identity::make(6);
    auto c = obfs4::generate_session_key();
    auto s = obfs4::generate_session_key();
    auto pub_x = obfs4::representative_to_public(c.representative);
    EXPECT_EQ(pub_x, c.public_key);  // the server sees the key we use
    auto cl = obfs4::ntor_client(c.private_key, c.public_key, s.public_key, who.pub_b, who.id);
    auto sv = obfs4::ntor_server(s.private_key, s.public_key, who.b, who.pub_b, who.id, pub_x);
    ASSERT_TRUE(cl.ok && sv.ok);
    EXPECT_EQ(cl.key_seed, sv.key_seed);
    EXPECT_EQ(cl.auth, sv.auth);
    obfs4::KeyMaterialBoth a, b;
    obfs4::ntor_kdf(cl.key_seed, a);
    obfs4::ntor_kdf(sv.key_seed, b);
    EXPECT_EQ(a, b);
    auto c2 = obfs4::generate_session_key();
    auto cl2 = obfs4::ntor_client(c2.private_key, c2.public_key, s.public_key, who.pub_b, who.id);
    EXPECT_NE(cl2.key_seed, cl.key_seed);
}

}  // namespace

// Keys come from a stock made ahead: more dials than it holds still give
// every dial a whole key pair of its own, never one handed out before.
TEST(Handshake, EveryDialGetsAKeyPairOfItsOwn) {
    auto factory = obfs4::ClientFactory::make();
    ASSERT_TRUE(factory.ok());
    obfs4::PtArgs args{
        {"node-id", {std::string(40, 'a')}}, {"public-key", {std::string(64, 'b')}}, {"iat-mode", {"0"}}};
    std::set<std::array<uint8_t, 32>> privates, representatives;
    for (int i = 0; i < 40; i++) {
        auto a = factory.value()->parse_args(args);
        ASSERT_TRUE(a.ok()) << a.error().text();
        const auto& k = a->session_key;
        // A whole pair: the server's side of the exchange, from what goes on
        // the wire, meets ours.
        std::array<uint8_t, 32> b, pub_b, ours, theirs;
        randombytes_buf(b.data(), b.size());
        ASSERT_EQ(crypto_scalarmult_base(pub_b.data(), b.data()), 0);
        ASSERT_EQ(crypto_scalarmult(ours.data(), k.private_key.data(), pub_b.data()), 0);
        auto wire_key = obfs4::representative_to_public(k.representative);
        ASSERT_EQ(crypto_scalarmult(theirs.data(), b.data(), wire_key.data()), 0);
        EXPECT_TRUE(ours == theirs) << "dial " << i << " got a broken pair";
        privates.insert(k.private_key);
        representatives.insert(k.representative);
    }
    EXPECT_EQ(privates.size(), 40u);
    EXPECT_EQ(representatives.size(), 40u);
}

// The stock also works out EXP(B,x) for the server asked for last. Whatever a
// dial gets must be that value for its own key pair and its own server, also
// right after the dials turn to another server.
TEST(Handshake, KeysMadeAheadCarryTheirOwnServerSecret) {
    auto factory = obfs4::ClientFactory::make();
    ASSERT_TRUE(factory.ok());
    auto args_for = [](char key_digit) {
        return obfs4::PtArgs{
            {"node-id", {std::string(40, 'a')}}, {"public-key", {std::string(64, key_digit)}}, {"iat-mode", {"0"}}};
    };
    int carried = 0;
    for (char digit : {'4', '4', '6', '6', '4'}) {
        for (int i = 0; i < 12; i++) {
            auto a = factory.value()->parse_args(args_for(digit));
            ASSERT_TRUE(a.ok()) << a.error().text();
            if (!a->exp_bx) continue;
            carried++;
            std::array<uint8_t, 32> want;
            ASSERT_EQ(crypto_scalarmult(want.data(), a->session_key.private_key.data(), a->public_key.data()), 0);
            EXPECT_TRUE(want == *a->exp_bx) << "server key " << digit << ", dial " << i;
        }
        // Time for the filler to catch up with the server now asked for.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(carried, 0);
}

// Dials on several I/O threads take from the one stock at once, two servers
// interleaved: still no key pair is handed out twice, and every EXP(B,x) that
// comes along belongs to the key and the server of the dial that got it.
TEST(Handshake, StockServesSeveralThreadsAtOnce) {
    auto factory = obfs4::ClientFactory::make();
    ASSERT_TRUE(factory.ok());
    constexpr int kThreads = 6, kDials = 30;
    // A full stock made for one of the two servers, so that some dials do
    // carry a secret made ahead.
    ASSERT_TRUE(
        factory.value()
            ->parse_args(
                {{"node-id", {std::string(40, 'a')}}, {"public-key", {std::string(64, '6')}}, {"iat-mode", {"0"}}})
            .ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::vector<obfs4::ClientArgs>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            const char digit = t % 2 ? '4' : '6';
            obfs4::PtArgs args{
                {"node-id", {std::string(40, 'a')}}, {"public-key", {std::string(64, digit)}}, {"iat-mode", {"0"}}};
            for (int i = 0; i < kDials; i++) {
                auto a = factory.value()->parse_args(args);
                if (a.ok()) got[t].push_back(a.value());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::array<uint8_t, 32>> privates;
    int carried = 0;
    for (int t = 0; t < kThreads; t++) {
        ASSERT_EQ(got[t].size(), size_t(kDials)) << "thread " << t;
        for (const auto& a : got[t]) {
            privates.insert(a.session_key.private_key);
            if (!a.exp_bx) continue;
            carried++;
            std::array<uint8_t, 32> want;
            ASSERT_EQ(crypto_scalarmult(want.data(), a.session_key.private_key.data(), a.public_key.data()), 0);
            EXPECT_TRUE(want == *a.exp_bx) << "thread " << t;
        }
    }
    EXPECT_EQ(privates.size(), size_t(kThreads * kDials));
    EXPECT_GT(carried, 0);
}
