/*
 * Turns packets into encrypted frames with masked lengths, and such frames back into packets. Each
 * frame uses up one counter value and one mask block, so the two ends stay aligned only while
 * frames are handled once each and in order. The encoder writes a whole frame per call; the
 * decoder works on whatever input the caller holds, takes the length field and the box as separate
 * steps, and stays failed after its first error. What it opens goes to parse_packet, which keeps
 * no state.
 */
#include "obfs4/frames.h"

#include <sodium.h>

#include <cstring>

namespace obfs4 {

static_assert(kTagLength == FrameBox::kTagLength);

const base::Error& ErrTagMismatch() {
    static const base::Error& e = base::named_error(base::Error::make("obfs4: frame failed authentication"));
    return e;
}
const base::Error& ErrFrameLength() {
    static const base::Error& e = base::named_error(base::Error::make("obfs4: invalid frame length"));
    return e;
}
const base::Error& ErrNonceCounterWrapped() {
    static const base::Error& e = base::named_error(base::Error::make("obfs4: frame counter exhausted"));
    return e;
}
const base::Error& ErrPacket() {
    static const base::Error& e = base::named_error(base::Error::make("obfs4: malformed packet"));
    return e;
}

namespace {

void put_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Each call draws a new block and uses only its first two bytes, so it must run exactly once per
// frame on either side; one extra call garbles the lengths that follow.
uint16_t mask_of(HashDrbg& d) {
    auto b = d.next_block();
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

// Key material: the secretbox key (32 bytes), the nonces' shared prefix (16),
// then the seed of the length masks.
FrameDirection::FrameDirection(KeyMaterial key)
    : box_(key.data(), key.data() + 32), masks_(key.subspan<48, kDrbgSeedLength>()) {}

FrameDirection::~FrameDirection() = default;

FrameEncoder::FrameEncoder(KeyMaterial key) : FrameDirection(key) {}

base::Result<size_t> FrameEncoder::encode_packet(uint8_t type, std::span<const uint8_t> data, size_t pad,
                                                 std::span<uint8_t> out) {
    size_t plain = kPacketOverhead + data.size() + pad;
    // The checks come before any state moves, so a refused packet costs neither a counter value
    // nor a mask. 1400 bytes of data with 27 of padding make 3 + 1400 + 27 = 1430, which just
    // fits.
    if (plain > kMaximumFramePayloadLength)
        return base::errorf("obfs4: packet of {} bytes exceeds the frame limit of {}", plain,
                            kMaximumFramePayloadLength);
    size_t total = kLengthLength + kTagLength + plain;
    if (out.size() < total) return base::errorf("obfs4: frame buffer of {} bytes too small for {}", out.size(), total);
    // Counting starts at 1, so stepping past 2^64-1 shows up as zero; carrying on would repeat
    // nonces under the same key.
    if (counter_ == 0) return ErrNonceCounterWrapped();

    uint8_t* box = out.data() + kLengthLength;
    uint8_t* msg = box + kTagLength;
    msg[0] = type;
    msg[1] = static_cast<uint8_t>(data.size() >> 8);
    msg[2] = static_cast<uint8_t>(data.size());
    // An empty span may hold a null pointer, which memmove does not accept. The header is already
    // written here, so `data` must not overlap those three bytes.
    if (!data.empty()) std::memmove(msg + kPacketOverhead, data.data(), data.size());
    std::memset(msg + kPacketOverhead + data.size(), 0, pad);

    uint8_t counter[8];
    put_be64(counter, counter_);
    box_.seal(msg, plain, box, counter);
    counter_++;

    // The length counts the tag and the packet but not itself: an empty packet without padding
    // gives 16 + 3 = 19 (0x0013), which a mask of 0xABCD turns into 0xABDE.
    uint16_t len = static_cast<uint16_t>(kTagLength + plain) ^ mask_of(masks_);
    out[0] = static_cast<uint8_t>(len >> 8);
    out[1] = static_cast<uint8_t>(len);
    return total;
}

FrameDecoder::FrameDecoder(KeyMaterial key) : FrameDirection(key) {}

FrameDecoder::~FrameDecoder() { sodium_memzero(plain_.data(), plain_.size()); }

base::Result<FrameDecoder::Step> FrameDecoder::decode(std::span<const uint8_t> in) {
    if (failed_) return failed_;
    Step step;
    // Zero can stand for "no length read yet" because a valid box is at least 16 bytes. Keeping
    // the length between calls also stops a second mask from being drawn while the box is still
    // arriving.
    if (next_length_ == 0) {
        if (in.size() < kLengthLength) return step;
        if (counter_ == 0) return failed_ = ErrNonceCounterWrapped();
        uint16_t len = static_cast<uint16_t>(in[0] << 8 | in[1]) ^ mask_of(masks_);
        // A length outside the limits can only come from corruption or a
        // forger; reading on would mean trusting it.
        if (len < kMinBoxLength || len > kMaxBoxLength)
            return failed_ = base::wrapf(ErrFrameLength(), "{} {} (allowed {} to {})", ErrFrameLength(), len,
                                         kMinBoxLength, kMaxBoxLength);
        next_length_ = len;
        step.consumed = kLengthLength;
        in = in.subspan(kLengthLength);
    }
    // `consumed` may already be 2 here: the caller must drop the length field even though no
    // packet came out, as the next call expects `in` to begin at the box.
    if (in.size() < next_length_) return step;

    uint8_t counter[8];
    put_be64(counter, counter_);
    size_t plain = next_length_ - kTagLength;
    if (!box_.open(plain_.data(), in.data() + kTagLength, plain, in.data(), counter)) return failed_ = ErrTagMismatch();
    counter_++;
    step.consumed += next_length_;
    step.plaintext = std::span<const uint8_t>(plain_.data(), plain);
    next_length_ = 0;
    return step;
}

base::Result<Packet> parse_packet(std::span<const uint8_t> plaintext) {
    if (plaintext.size() < kPacketOverhead)
        return base::wrapf(ErrPacket(), "{}: {} bytes, shorter than its header", ErrPacket(), plaintext.size());
    size_t len = size_t(plaintext[1]) << 8 | plaintext[2];
    // The size check above keeps this subtraction from wrapping. Bytes past the payload are
    // dropped as padding without being looked at.
    if (len > plaintext.size() - kPacketOverhead)
        return base::wrapf(ErrPacket(), "{}: payload length {} in a packet of {} bytes", ErrPacket(), len,
                           plaintext.size());
    return Packet{plaintext[0], plaintext.subspan(kPacketOverhead, len)};
}

}  // namespace obfs4
