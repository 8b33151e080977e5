#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "obfs4/frames.h"

namespace {

using obfs4::FrameDecoder;
using obfs4::FrameEncoder;

std::array<uint8_t, obfs4::kKeyMaterialLength> counting_key(int base = 0) {
    std::array<uint8_t, obfs4::kKeyMaterialLength> k;
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(base + static_cast<int>(i));
    return k;
}

std::vector<uint8_t> bytes_of(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Seals packets one after another into one wire buffer.
struct Wire {
    explicit Wire(const std::array<uint8_t, obfs4::kKeyMaterialLength>& key) : enc(key) {}
    size_t add(std::span<const uint8_t> data, size_t pad = 0, uint8_t type = obfs4::kPacketTypePayload) {
        std::vector<uint8_t> frame(obfs4::kMaximumSegmentLength);
        auto n = enc.encode_packet(type, data, pad, frame);
        EXPECT_TRUE(n.ok()) << n.error().text();
        bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n.value()));
        return n.value();
    }
    FrameEncoder enc;
    std::vector<uint8_t> bytes;
};

// Feeds `in` to the decoder `chunk` bytes at a time, like reads would hand it
// over; returns the packets' plaintexts or the first error.
base::Result<std::vector<std::vector<uint8_t>>> decode_all(FrameDecoder& dec, std::span<const uint8_t> in,
                                                           size_t chunk) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf;
    size_t fed = 0;
    while (fed < in.size() || !buf.empty()) {
        auto st = dec.decode(buf);
        if (!st.ok()) return st.error();
        buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(st->consumed));
        if (st->plaintext) out.emplace_back(st->plaintext->begin(), st->plaintext->end());
        if (st->consumed == 0) {
            if (fed == in.size()) break;
            size_t n = std::min(chunk, in.size() - fed);
            buf.insert(buf.end(), in.begin() + static_cast<ptrdiff_t>(fed),
                       in.begin() + static_cast<ptrdiff_t>(fed + n));
            fed += n;
        }
    }
    return out;
}

// The frame box is secretbox with the subkey kept: for every length around
// the keystream's block edges it must give secretbox's bytes and tag, open
// what secretbox sealed, and refuse a box with any bit of tag or body off.
TEST(FrameBox, SameBytesAsSecretbox) {
    uint8_t key[32], nonce[24];
    for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(3 * i + 1);
    for (int i = 0; i < 24; i++) nonce[i] = static_cast<uint8_t>(200 - i);
    obfs4::FrameBox box(key, nonce);
    for (size_t len : {size_t{1}, size_t{3}, size_t{31}, size_t{32}, size_t{33}, size_t{95}, size_t{96}, size_t{97},
                       size_t{500}, size_t{1430}}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> msg(len), ours(len), theirs(len), back(len);
        for (size_t i = 0; i < len; i++) msg[i] = static_cast<uint8_t>(i * 31 + len);
        uint8_t our_tag[16], their_tag[16];
        ours = msg;
        box.seal(ours.data(), len, our_tag, nonce + 16);
        crypto_secretbox_detached(theirs.data(), their_tag, msg.data(), len, nonce, key);
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(0, std::memcmp(our_tag, their_tag, 16));
        ASSERT_TRUE(box.open(back.data(), theirs.data(), len, their_tag, nonce + 16));
        EXPECT_EQ(back, msg);
        std::vector<uint8_t> untouched(len, 0xEE);
        back = untouched;
        theirs[len / 2] ^= 0x01;
        EXPECT_FALSE(box.open(back.data(), theirs.data(), len, their_tag, nonce + 16));
        theirs[len / 2] ^= 0x01;
        their_tag[15] ^= 0x80;
        EXPECT_FALSE(box.open(back.data(), theirs.data(), len, their_tag, nonce + 16));
        EXPECT_EQ(back, untouched);
    }
}

TEST(Frames, RoundTripWhateverTheReadSizes) {
    auto key = counting_key();
    Wire w(key);
    struct P {
        size_t data, pad;
    } packets[] = {{0, 0}, {1, 0}, {obfs4::kMaxPacketPayloadLength, 0}, {5, 100}, {0, obfs4::kMaxPacketPayloadLength}};
    for (const auto& p : packets) {
        size_t n = w.add(bytes_of(p.data, static_cast<uint8_t>(p.data)), p.pad);
        EXPECT_EQ(n, obfs4::kHeaderLength + p.data + p.pad);
    }
    EXPECT_EQ(w.enc.counter(), 6u);  // nonce counter starts at 1
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1448}, w.bytes.size()}) {
        FrameDecoder dec(key);
        auto got = decode_all(dec, w.bytes, chunk);
        ASSERT_TRUE(got.ok()) << got.error().text();
        ASSERT_EQ(got->size(), std::size(packets));
        for (size_t i = 0; i < std::size(packets); i++) {
            auto pkt = obfs4::parse_packet(got.value()[i]);
            ASSERT_TRUE(pkt.ok());
            EXPECT_EQ(pkt->type, obfs4::kPacketTypePayload);
            auto want = bytes_of(packets[i].data, static_cast<uint8_t>(packets[i].data));
            EXPECT_EQ(std::vector<uint8_t>(pkt->payload.begin(), pkt->payload.end()), want) << "packet " << i;
            EXPECT_EQ(got.value()[i].size(), obfs4::kPacketOverhead + packets[i].data + packets[i].pad);
        }
    }
}

TEST(Frames, OversizedPacketRefused) {
    FrameEncoder enc(counting_key());
    std::vector<uint8_t> out(2 * obfs4::kMaximumSegmentLength);
    auto r = enc.encode_packet(0, bytes_of(obfs4::kMaxPacketPayloadLength), 1, out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(enc.counter(), 1u);  // no nonce spent on it
}

// The length field is the box length XOR the first two bytes (big-endian) of
// each HashDrbg block; the blocks are SipHash over the IV and all earlier
// blocks, computed here with libsodium from the key's last 24 bytes.
TEST(Frames, LengthMaskSequence) {
    auto key = counting_key(0x40);
    Wire w(key);
    const size_t sizes[] = {0, 10, 1427, 3, 700, 0, 1000, 1, 2, 3};
    std::vector<size_t> offsets;
    for (size_t s : sizes) {
        offsets.push_back(w.bytes.size());
        w.add(bytes_of(s));
    }
    const uint8_t* sip_key = key.data() + 48;
    std::vector<uint8_t> message(key.begin() + 64, key.end());
    for (size_t i = 0; i < std::size(sizes); i++) {
        uint8_t block[8];
        crypto_shorthash_siphash24(block, message.data(), message.size(), sip_key);
        message.insert(message.end(), block, block + 8);
        uint16_t mask = static_cast<uint16_t>(block[0] << 8 | block[1]);
        uint16_t wire = static_cast<uint16_t>(w.bytes[offsets[i]] << 8 | w.bytes[offsets[i] + 1]);
        EXPECT_EQ(wire ^ mask, obfs4::kTagLength + obfs4::kPacketOverhead + sizes[i]) << "frame " << i;
    }
}

// One corrupted byte anywhere ends decoding with an error, and the packet
// it sits in never comes out. Frames before it do.
struct Corruption {
    const char* name;
    size_t offset_in_second_frame;  // 0-1 length, 2-17 tag, 18.. ciphertext
    uint8_t flip;
    const base::Error* expect;
};

class CorruptFrame : public ::testing::TestWithParam<Corruption> {};

TEST_P(CorruptFrame, StopsDecoding) {
    const auto& c = GetParam();
    auto key = counting_key();
    Wire w(key);
    size_t first = w.add(bytes_of(40));
    w.add(bytes_of(40, 100));
    w.add(bytes_of(40, 200));
    w.bytes[first + c.offset_in_second_frame] ^= c.flip;

    FrameDecoder dec(key);
    auto got = decode_all(dec, w.bytes, 13);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), *c.expect)) << got.error().text();
    // Decoding stays refused: the stream is over.
    auto again = dec.decode(std::span<const uint8_t>(w.bytes).subspan(first));
    EXPECT_FALSE(again.ok());

    // What came before the bad frame is intact.
    FrameDecoder dec2(key);
    auto head = decode_all(dec2, std::span<const uint8_t>(w.bytes).first(first), 13);
    ASSERT_TRUE(head.ok());
    ASSERT_EQ(head->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, CorruptFrame,
                         ::testing::Values(Corruption{"tag_first_byte", 2, 0x01, &obfs4::ErrTagMismatch()},
                                           Corruption{"tag_last_byte", 17, 0x80, &obfs4::ErrTagMismatch()},
                                           Corruption{"ciphertext", 30, 0x10, &obfs4::ErrTagMismatch()},
                                           // High bit: the length lands far beyond 1446.
                                           Corruption{"length_high_bit", 0, 0x80, &obfs4::ErrFrameLength()},
                                           // Low bit: one byte more or less, still a plausible
                                           // length; the box then fails to open.
                                           Corruption{"length_low_bit", 1, 0x01, &obfs4::ErrTagMismatch()}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Frames, LengthOutOfBoundsNamesTheValue) {
    // Lengths just outside [16, 1446], made by XORing the right mask in.
    for (uint16_t bad : {uint16_t{15}, uint16_t{1447}, uint16_t{0}, uint16_t{0xffff}}) {
        auto key = counting_key();
        std::vector<uint8_t> message(key.begin() + 64, key.end());
        uint8_t block[8];
        crypto_shorthash_siphash24(block, message.data(), message.size(), key.data() + 48);
        uint16_t wire = bad ^ static_cast<uint16_t>(block[0] << 8 | block[1]);
        uint8_t in[2] = {static_cast<uint8_t>(wire >> 8), static_cast<uint8_t>(wire)};
        FrameDecoder dec(key);
        auto st = dec.decode(in);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(base::is(st.error(), obfs4::ErrFrameLength()));
        EXPECT_NE(st.error().text().find(std::to_string(bad)), std::string::npos) << st.error().text();
    }
}

TEST(Frames, WrongKeyFailsTheTag) {
    Wire w(counting_key(0));
    w.add(bytes_of(10));
    auto other = counting_key(0);
    other[0] ^= 1;  // same length masks, different box key
    FrameDecoder dec(other);
    auto got = decode_all(dec, w.bytes, w.bytes.size());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), obfs4::ErrTagMismatch()));
}

// Frames may not be reordered or replayed: the nonce counter is implicit.
TEST(Frames, ReplayedFrameFails) {
    auto key = counting_key();
    Wire w(key);
    size_t n = w.add(bytes_of(10));
    std::vector<uint8_t> twice(w.bytes);
    twice.insert(twice.end(), w.bytes.begin(), w.bytes.begin() + static_cast<ptrdiff_t>(n));
    FrameDecoder dec(key);
    auto got = decode_all(dec, twice, twice.size());
    EXPECT_FALSE(got.ok());
}

TEST(Frames, CounterNeverWraps) {
    auto key = counting_key();
    Wire w(key);
    w.enc.seek_counter(UINT64_MAX);
    w.add(bytes_of(3));  // the last nonce there is
    std::vector<uint8_t> out(obfs4::kMaximumSegmentLength);
    auto r = w.enc.encode_packet(0, bytes_of(3), 0, out);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), obfs4::ErrNonceCounterWrapped()));

    FrameDecoder dec(key);
    dec.seek_counter(UINT64_MAX);
    auto got = decode_all(dec, w.bytes, w.bytes.size());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->size(), 1u);
    uint8_t more[2] = {0, 0};
    auto st = dec.decode(more);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(base::is(st.error(), obfs4::ErrNonceCounterWrapped()));
}

TEST(Packets, MalformedRefused) {
    struct Case {
        std::vector<uint8_t> plain;
        bool ok;
    } cases[] = {
        {{}, false},
        {{0, 0}, false},
        {{0, 0, 0}, true},
        {{0, 0, 1}, false},  // says one byte, has none
        {{0, 0, 2, 'a', 'b'}, true},
        {{0, 0, 2, 'a', 'b', 0}, true},  // padding after the payload
        {{0, 1, 0, 'a'}, false},         // 256 claimed
        {{7, 0, 1, 'x'}, true},          // unknown type parses; the stream skips it
    };
    for (const auto& c : cases) {
        auto p = obfs4::parse_packet(c.plain);
        EXPECT_EQ(p.ok(), c.ok) << c.plain.size();
        if (!p.ok()) {
            EXPECT_TRUE(base::is(p.error(), obfs4::ErrPacket()));
        }
    }
}

}  // namespace
