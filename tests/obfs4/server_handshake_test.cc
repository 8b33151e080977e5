/*
 * Runs the server side of the obfs4 handshake against the project's own client, in memory and on a
 * clock the tests set. The Bridge fixture holds one identity, one replay filter and the time; its
 * client() makes a hello and its server() the object that parses it. The suites built on it vary
 * padding, hour, identity or single bytes and expect either a reply the client takes or a named
 * error. Parsing is handed the buffer from its first byte each time, and an ok result without a
 * value means more bytes are needed. The last tests drive the replay filter alone.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "obfs4/server_handshake.h"

namespace {

// Counted in hours since the Unix epoch, while kMidHour is in seconds: 493000 * 3600 + 1800 =
// 1774801800. Half past the hour keeps tests that are not about time away from an hour change.
constexpr int64_t kHour = 493000;
constexpr int64_t kMidHour = kHour * 3600 + 1800;

// Derives every part from the tag, so a failing run repeats with the same keys. Tag 1 gives a node
// ID counting up from 1, a private key from 7 and a seed from 3; the casts wrap at 256.
obfs4::ServerIdentity identity(uint8_t tag) {
    obfs4::NodeId id;
    obfs4::Key32 priv;
    obfs4::DrbgSeed seed;
    for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(tag + i);
    for (size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<uint8_t>(tag * 7 + i);
    for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(tag * 3 + i);
    return obfs4::ServerIdentity::from_parts(id, priv, seed);
}

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    randombytes_buf(v.data(), v.size());
    return v;
}

// One frame's packet off the front of `in`, which it shortens.
std::optional<std::vector<uint8_t>> next_packet(obfs4::FrameDecoder& dec, std::span<const uint8_t>& in, uint8_t& type) {
    // A decode step can use up bytes without completing a frame, so the loop goes on until a
    // plaintext appears. A step that consumes nothing has to end it, or it would spin on the same
    // input.
    while (true) {
        auto st = dec.decode(in);
        if (!st.ok() || st.value().consumed == 0) return std::nullopt;
        in = in.subspan(st.value().consumed);
        if (st.value().plaintext) {
            auto pkt = obfs4::parse_packet(*st.value().plaintext);
            if (!pkt.ok()) return std::nullopt;
            // Written only on success: after a nullopt the caller's type keeps its old value,
            // although `in` may already have moved on.
            type = pkt.value().type;
            return std::vector<uint8_t>(pkt.value().payload.begin(), pkt.value().payload.end());
        }
    }
}

// Makes one unpadded payload frame. The buffer has the size of the largest segment and is then cut
// to the length the encoder reports, so the data must fit a single frame.
std::vector<uint8_t> seal(obfs4::FrameEncoder& enc, std::span<const uint8_t> data) {
    std::vector<uint8_t> f(obfs4::kMaximumSegmentLength);
    auto n = enc.encode_packet(obfs4::kPacketTypePayload, data, 0, f);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so only
    // compile in void functions.
    EXPECT_TRUE(n.ok());
    f.resize(n.value());
    return f;
}

// A bridge with a clock the test moves, and a client of our own for it.
class Bridge : public ::testing::Test {
public:
    obfs4::ClientHandshake client(int64_t hour, size_t pad, const obfs4::ServerIdentity& who) {
        return obfs4::ClientHandshake(who.node_id, who.public_key, session_, hour, random_bytes(pad));
    }
    obfs4::ClientHandshake client(int64_t hour = kHour, size_t pad = 200) { return client(hour, pad, id_); }
    // Each call starts a new handshake, but all of them work with the fixture's one replay_, so a
    // hello accepted by one server is known to the next. The clock lambda reads now_ when called,
    // so moving now_ takes effect at once.
    obfs4::ServerHandshake server() {
        return obfs4::ServerHandshake(id_, replay_, [this] { return now_; });
    }

    obfs4::ServerIdentity id_ = identity(1);
    int64_t now_ = kMidHour;
    obfs4::ReplayFilter replay_{[this] { return now_; }};
    obfs4::SessionKey session_ = obfs4::generate_session_key();
};

struct Sizes {
    size_t client_pad;
    size_t server_pad;
};

class RoundTrip : public Bridge, public ::testing::WithParamInterface<Sizes> {};

// Our client against the server core: the hello is only accepted once whole,
// both sides end with the same 144 bytes, the client takes the reply (so
// MAC_S and AUTH hold), the seed frame carries the identity's seed, and
// frames pass both ways with the directions swapped.
TEST_P(RoundTrip, ClientAndServerAgree) {
    auto [client_pad, server_pad] = GetParam();
    auto hs = client(kHour, client_pad);
    auto req = hs.request();
    auto sv = server();
    sv.set_pad_length_for_test(server_pad);
    // Growing prefixes go to the same server object, which must keep answering "not yet" without
    // an error. Beyond its padding a hello has 64 bytes, the last 32 being the mark and the MAC;
    // size - 17 therefore stops one byte short of the full mark, and size - 1 one byte short of
    // the full MAC.
    for (size_t n : {size_t{0}, size_t{63}, size_t{64}, req.size() - 17, req.size() - 1}) {
        auto got = sv.parse_request(req.first(n));
        ASSERT_TRUE(got.ok()) << n << ": " << got.error().text();
        ASSERT_FALSE(got.value()) << n;
    }
    auto got = sv.parse_request(req);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got.value());
    auto& s = *got.value();
    EXPECT_EQ(s.request_length, req.size());
    EXPECT_EQ(s.epoch_hour, kHour);
    // The seed frame is sent in one piece with the reply, so it counts here but not in the
    // response_length the client reports below.
    ASSERT_EQ(s.reply.size(), obfs4::kServerHandshakeLength + server_pad + obfs4::kInlineSeedFrameLength);

    auto done = hs.parse_response(s.reply);
    ASSERT_TRUE(done.ok()) << done.error().text();
    ASSERT_TRUE(done.value());
    EXPECT_EQ(done.value()->response_length, obfs4::kServerHandshakeLength + server_pad);
    EXPECT_EQ(done.value()->okm, s.okm);

    // The client's frame state, as its stream sets it up.
    const auto& okm = done.value()->okm;
    // The 144 bytes split into two halves of 72: the client sends with the first and receives with
    // the second. The server must use them the other way round, or neither side could open the
    // other's frames.
    obfs4::FrameEncoder c_enc(obfs4::KeyMaterial(okm.data(), obfs4::kKeyMaterialLength));
    obfs4::FrameDecoder c_dec(obfs4::KeyMaterial(okm.data() + obfs4::kKeyMaterialLength, obfs4::kKeyMaterialLength));

    // A view into s.reply, which lives inside `got`. next_packet moves it forward, so its being
    // empty afterwards shows that nothing follows the seed frame.
    std::span<const uint8_t> tail = std::span<const uint8_t>(s.reply).subspan(done.value()->response_length);
    uint8_t type = 0xff;
    auto seed = next_packet(c_dec, tail, type);
    ASSERT_TRUE(seed);
    EXPECT_EQ(type, obfs4::kPacketTypePrngSeed);
    EXPECT_EQ(*seed, std::vector<uint8_t>(id_.drbg_seed.begin(), id_.drbg_seed.end()));
    EXPECT_TRUE(tail.empty());

    // The same encoders and decoders serve all rounds, so later frames also check that both ends
    // advance their state in step. Upward payloads are 1, 601 and 1201 bytes; downward ones are
    // the largest allowed, then one and two bytes less.
    for (int round = 0; round < 3; round++) {
        auto up = random_bytes(1 + static_cast<size_t>(round) * 600);
        auto wire = seal(c_enc, up);
        std::span<const uint8_t> in(wire);
        auto got_up = next_packet(*s.decoder, in, type);
        ASSERT_TRUE(got_up) << round;
        EXPECT_EQ(type, obfs4::kPacketTypePayload);
        EXPECT_EQ(*got_up, up);

        auto down = random_bytes(obfs4::kMaxPacketPayloadLength - static_cast<size_t>(round));
        wire = seal(*s.encoder, down);
        in = wire;
        auto got_down = next_packet(c_dec, in, type);
        ASSERT_TRUE(got_down) << round;
        EXPECT_EQ(*got_down, down);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RoundTrip,
                         ::testing::Values(Sizes{obfs4::kClientMinPadLength, 0}, Sizes{1000, 300},
                                           // Both at their largest: 8192 bytes each way before the seed frame.
                                           Sizes{obfs4::kClientMaxPadLength, obfs4::kServerMaxPadLength}),
                         [](const auto& row) {
                             // gtest needs a unique name for each row, made of letters, digits and
                             // underscores; the second row becomes "client1000_server300".
                             return "client" + std::to_string(row.param.client_pad) + "_server" +
                                    std::to_string(row.param.server_pad);
                         });

// Drawn padding, not pinned: every reply must still be one the client takes.
TEST_F(Bridge, DrawnPaddingStaysWithinWhatClientsSearch) {
    // Start values at the opposite extremes, so the first reply replaces both.
    size_t shortest = SIZE_MAX, longest = 0;
    for (int i = 0; i < 200; i++) {
        // replay_ outlives the loop, so a repeated hello would be refused. A new session key and
        // the client's random padding make each of the 200 different.
        session_ = obfs4::generate_session_key();
        auto hs = client();
        auto sv = server();
        auto got = sv.parse_request(hs.request());
        ASSERT_TRUE(got.ok() && got.value()) << i;
        auto done = hs.parse_response(got.value()->reply);
        ASSERT_TRUE(done.ok() && done.value()) << i << ": " << done.error().text();
        EXPECT_EQ(done.value()->response_length + obfs4::kInlineSeedFrameLength, got.value()->reply.size());
        shortest = std::min(shortest, got.value()->reply.size());
        longest = std::max(longest, got.value()->reply.size());
    }
    // Equal lengths in all 200 rounds would mean the padding is not drawn at all.
    EXPECT_LT(shortest, longest);
    EXPECT_LE(longest, obfs4::kMaxHandshakeLength + obfs4::kInlineSeedFrameLength);
}

// One row of the refusal table: how to build the bytes and which error they must end in. It takes
// a Bridge& because Refused, whose parameter type this is, can only be declared after it.
struct Refusal {
    const char* name;
    // The bytes a client sends; a hello may be whole and still wait for more
    // when nothing in it is the mark this bridge looks for.
    std::vector<uint8_t> (*wire)(Bridge& b);
    // Kept as a function pointer, so the test can compare addresses to tell which rows need the
    // extra check for an early refusal.
    const base::Error& (*expect)();
};

class Refused : public Bridge, public ::testing::WithParamInterface<Refusal> {
public:
    std::vector<uint8_t> hello(int64_t hour, size_t pad, const obfs4::ServerIdentity& who) {
        auto hs = client(hour, pad, who);
        // Copies the bytes out, since hs and its request end with this function. The two calls
        // must yield the same storage for the iterators to form one range.
        return {hs.request().begin(), hs.request().end()};
    }
    std::vector<uint8_t> hello(int64_t hour = kHour, size_t pad = 200) { return hello(hour, pad, id_); }
    // Filled up with random bytes to the protocol's limit.
    static std::vector<uint8_t> to_limit(std::vector<uint8_t> v) {
        // The input must not be longer than the limit, or the unsigned subtraction wraps to a huge
        // size. A hello with 300 bytes of padding is 364 long and gets 7828 more to reach 8192.
        auto more = random_bytes(obfs4::kMaxHandshakeLength - v.size());
        v.insert(v.end(), more.begin(), more.end());
        return v;
    }
    obfs4::ServerIdentity other_node_id() {
        auto o = id_;
        // Flips the first byte from 1 to 0 and leaves the key pair alone, so the node ID is the
        // only thing the client has wrong.
        o.node_id[0] ^= 1;
        return o;
    }
    obfs4::ServerIdentity other_key() {
        // The reverse case: a different key pair under this bridge's own node ID.
        auto o = identity(2);
        o.node_id = id_.node_id;
        return o;
    }
};

TEST_P(Refused, WithItsNamedError) {
    const auto& row = GetParam();
    auto wire = row.wire(*this);
    auto sv = server();
    // A refusal must not come before the bytes that decide it.
    if (row.expect == &obfs4::ErrClientMarkNotFound) {
        // One byte before the point of decision. For the 8193-byte hello of "mac_past_the_limit"
        // the minimum picks 8192, so this gives 8191, as it does for the rows filled to the limit.
        size_t last = std::min(wire.size(), obfs4::kMaxHandshakeLength) - 1;
        auto early = sv.parse_request(std::span<const uint8_t>(wire).first(last));
        ASSERT_TRUE(early.ok()) << early.error().text();
        EXPECT_FALSE(early.value());
    }
    auto got = sv.parse_request(wire);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), row.expect())) << got.error().text();
    // It stays refused: a prober gets nothing by sending on.
    wire.push_back(0);
    auto again = sv.parse_request(wire);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(base::is(again.error(), row.expect()));
}

// The casts to Refused hold because WithItsNamedError, the one caller of these functions, passes
// its own fixture. Rows expecting a missing mark must supply at least 8192 bytes, since a shorter
// input only makes the server wait; the others carry a mark the server finds and fail in a later
// check.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(Refusal{"random_bytes", [](Bridge&) { return random_bytes(obfs4::kMaxHandshakeLength); },
                              &obfs4::ErrClientMarkNotFound},
                      // The largest padding is 8128: one more and MAC_C ends past byte
                      // 8192, so even the whole hello is refused.
                      Refusal{"mac_past_the_limit",
                              [](Bridge& b) {
                                  return static_cast<Refused&>(b).hello(kHour, obfs4::kClientMaxPadLength + 1);
                              },
                              &obfs4::ErrClientMarkNotFound},
                      Refusal{"other_node_id",
                              [](Bridge& b) {
                                  auto& r = static_cast<Refused&>(b);
                                  return Refused::to_limit(r.hello(kHour, 300, r.other_node_id()));
                              },
                              &obfs4::ErrClientMarkNotFound},
                      Refusal{"other_identity_key",
                              [](Bridge& b) {
                                  auto& r = static_cast<Refused&>(b);
                                  return Refused::to_limit(r.hello(kHour, 300, r.other_key()));
                              },
                              &obfs4::ErrClientMarkNotFound},
                      Refusal{"two_hours_behind", [](Bridge& b) { return static_cast<Refused&>(b).hello(kHour - 2); },
                              &obfs4::ErrClientMacMismatch},
                      Refusal{"two_hours_ahead", [](Bridge& b) { return static_cast<Refused&>(b).hello(kHour + 2); },
                              &obfs4::ErrClientMacMismatch},
                      Refusal{"padding_changed",
                              [](Bridge& b) {
                                  auto v = static_cast<Refused&>(b).hello();
                                  // Byte 40 lies in the padding, which follows the 32-byte key
                                  // representative and here fills bytes 32 to 231. The mark does
                                  // not depend on it and is still found, but the MAC covers it and
                                  // fails.
                                  v[40] ^= 0x80;
                                  return v;
                              },
                              &obfs4::ErrClientMacMismatch},
                      Refusal{"replayed",
                              [](Bridge& b) {
                                  auto v = static_cast<Refused&>(b).hello();
                                  // This server is a temporary, so what makes the second use fail
                                  // is only what it left in replay_.
                                  auto first = b.server().parse_request(v);
                                  EXPECT_TRUE(first.ok() && first.value()) << "the first use must be accepted";
                                  return v;
                              },
                              &obfs4::ErrReplayedHandshake}),
    [](const auto& row) { return std::string(row.param.name); });

// The window is E-1..E+1 around the server's own hour, whatever second of
// that hour it is, and the reply is MACed with the client's E (else the
// client, one hour off, would drop it).
struct Skew {
    const char* name;
    // In seconds, whereas client_hour counts hours; the hour the server is in follows from
    // dividing by 3600.
    int64_t server_seconds;
    int64_t client_hour;
    bool accepted;
};

class EpochBoundary : public Bridge, public ::testing::WithParamInterface<Skew> {};

TEST_P(EpochBoundary, WindowAroundTheServersHour) {
    const auto& row = GetParam();
    // Has to be set before parse_request, which judges the hello by this clock.
    now_ = row.server_seconds;
    auto hs = client(row.client_hour, 150);
    auto sv = server();
    auto got = sv.parse_request(hs.request());
    if (!row.accepted) {
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(base::is(got.error(), obfs4::ErrClientMacMismatch())) << got.error().text();
        return;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got.value());
    // The client's hour must be reported, not the server's, as the two differ in every accepted
    // row.
    EXPECT_EQ(got.value()->epoch_hour, row.client_hour);
    auto done = hs.parse_response(got.value()->reply);
    ASSERT_TRUE(done.ok()) << done.error().text();
    EXPECT_TRUE(done.value());
}

constexpr int64_t kStart = kHour * 3600;  // the first second of kHour
// At kStart + 3599 the server is still in hour 493000 and takes 492999 to 493001, so 493002 fails.
// At kStart - 1 it is in 492999 and takes 492998 to 493000, which lets kHour - 2 in and shuts
// kHour + 1 out.
INSTANTIATE_TEST_SUITE_P(Table, EpochBoundary,
                         ::testing::Values(Skew{"first_second_client_behind", kStart, kHour - 1, true},
                                           Skew{"first_second_client_ahead", kStart, kHour + 1, true},
                                           Skew{"first_second_two_behind", kStart, kHour - 2, false},
                                           Skew{"last_second_client_ahead", kStart + 3599, kHour + 1, true},
                                           Skew{"last_second_two_ahead", kStart + 3599, kHour + 2, false},
                                           // One second earlier the server is in the hour before.
                                           Skew{"previous_hour_client_ahead", kStart - 1, kHour + 1, false},
                                           Skew{"previous_hour_two_behind", kStart - 1, kHour - 2, true}),
                         [](const auto& row) { return std::string(row.param.name); });

std::array<uint8_t, obfs4::kMacLength> tag(uint8_t b) {
    std::array<uint8_t, obfs4::kMacLength> t{};
    t.fill(b);
    return t;
}

TEST(ReplayFilter, ForgetsAfterItsTtl) {
    int64_t now = 1000;
    // Entries live for 100 seconds and up to 16 fit, so here only age can remove one. The lambda
    // captures now by reference and sees each change below.
    obfs4::ReplayFilter f([&] { return now; }, 100, 16);
    EXPECT_FALSE(f.seen_or_insert(tag(1)));
    now = 1099;
    // At age 99 the tag is still known. This hit must not renew it, as the check at 1100 expects
    // it to be gone.
    EXPECT_TRUE(f.seen_or_insert(tag(1)));
    EXPECT_FALSE(f.seen_or_insert(tag(2)));
    now = 1100;  // tag 1 expires, tag 2 (seen at 1099) does not
    EXPECT_FALSE(f.seen_or_insert(tag(1)));
    EXPECT_TRUE(f.seen_or_insert(tag(2)));
    now = 1300;
    EXPECT_FALSE(f.seen_or_insert(tag(3)));
    // Tags 1 and 2, last inserted at 1100 and 1099, are both past their time; a size of 1 shows
    // they were removed and not merely ignored.
    EXPECT_EQ(f.size(), 1u);
}

TEST(ReplayFilter, FullDropsTheOldest) {
    int64_t now = 0;
    // The clock stays at 0, so nothing expires and only the capacity of 3 can push an entry out.
    obfs4::ReplayFilter f([&] { return now; }, 1000, 3);
    for (uint8_t b = 1; b <= 4; b++) EXPECT_FALSE(f.seen_or_insert(tag(b)));
    EXPECT_EQ(f.size(), 3u);
    EXPECT_TRUE(f.seen_or_insert(tag(4)));
    EXPECT_TRUE(f.seen_or_insert(tag(2)));
    // Has to come last: asking about an absent tag inserts it, which would push out another entry
    // and upset the checks above.
    EXPECT_FALSE(f.seen_or_insert(tag(1)));  // the one that made room
}

}  // namespace
