// Replays the client's side of a session recorded with obfs4proxy (see
// record_transcript.cc). Our own test server shares our reading of the
// protocol, so it cannot catch a misreading; these bytes came from an
// implementation written by someone else.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "obfs4/transcript_data.h"

namespace {

std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out(h.size() / 2);
    size_t n = 0;
    sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, &n, nullptr);
    out.resize(n);
    return out;
}

template <size_t N>
std::array<uint8_t, N> arr(const std::string& h) {
    auto v = unhex(h);
    std::array<uint8_t, N> a{};
    EXPECT_EQ(v.size(), N);
    std::memcpy(a.data(), v.data(), std::min(N, v.size()));
    return a;
}

class Transcript : public ::testing::Test {
protected:
    void SetUp() override {
        session_.private_key = arr<32>(transcript::kSessionPrivate);
        session_.public_key = arr<32>(transcript::kSessionPublic);
        session_.representative = arr<32>(transcript::kSessionRepresentative);
        hs_.emplace(arr<20>(transcript::kNodeID), arr<32>(transcript::kServerPublicKey), session_,
                    transcript::kEpochHour, unhex(transcript::kPadding));
        server_ = unhex(transcript::kServerBytes);
    }
    obfs4::SessionKey session_;
    std::optional<obfs4::ClientHandshake> hs_;
    std::vector<uint8_t> server_;
};

TEST_F(Transcript, RequestIsTheOneTheServerAccepted) {
    EXPECT_EQ(std::vector<uint8_t>(hs_->request().begin(), hs_->request().end()), unhex(transcript::kRequest));
}

// The server's answer checks out, and with the keys we derive from it its
// frames open: first its PRNG seed (the drbg-seed of its state file), then
// the echo of what we sent.
TEST_F(Transcript, ServerFramesOpenWithOurKeys) {
    auto res = hs_->parse_response(server_);
    ASSERT_TRUE(res.ok()) << res.error().text();
    ASSERT_TRUE(res.value());
    EXPECT_EQ(res.value()->response_length, transcript::kResponseLength);
    const auto& okm = res.value()->okm;

    obfs4::FrameDecoder dec(obfs4::KeyMaterial(okm.data() + obfs4::kKeyMaterialLength, obfs4::kKeyMaterialLength));
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> packets;
    for (size_t off = transcript::kResponseLength; off < server_.size();) {
        auto st = dec.decode(std::span<const uint8_t>(server_).subspan(off));
        ASSERT_TRUE(st.ok()) << st.error().text();
        ASSERT_GT(st->consumed, 0u) << "a partial frame at " << off;
        off += st->consumed;
        if (!st->plaintext) continue;
        auto pkt = obfs4::parse_packet(*st->plaintext);
        ASSERT_TRUE(pkt.ok());
        packets.emplace_back(pkt->type, std::vector<uint8_t>(pkt->payload.begin(), pkt->payload.end()));
    }
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[0].first, obfs4::kPacketTypePrngSeed);
    EXPECT_EQ(packets[0].second, unhex(transcript::kServerDrbgSeed));
    std::string echoed;
    for (size_t i = 1; i < packets.size(); i++) {
        EXPECT_EQ(packets[i].first, obfs4::kPacketTypePayload);
        echoed.append(packets[i].second.begin(), packets[i].second.end());
    }
    EXPECT_EQ(echoed, transcript::kPayload);

    // And our first frame is, byte for byte, the one the server opened.
    obfs4::FrameEncoder enc(obfs4::KeyMaterial(okm.data(), obfs4::kKeyMaterialLength));
    std::vector<uint8_t> frame(obfs4::kMaximumSegmentLength);
    std::string payload = transcript::kPayload;
    auto n = enc.encode_packet(
        obfs4::kPacketTypePayload,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), 0, frame);
    ASSERT_TRUE(n.ok());
    frame.resize(n.value());
    EXPECT_EQ(frame, unhex(transcript::kClientFrame));
}

TEST_F(Transcript, AnotherHourIsRefused) {
    obfs4::ClientHandshake late(arr<20>(transcript::kNodeID), arr<32>(transcript::kServerPublicKey), session_,
                                transcript::kEpochHour + 1, unhex(transcript::kPadding));
    auto res = late.parse_response(server_);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(base::is(res.error(), obfs4::ErrMacMismatch()));
}

}  // namespace
