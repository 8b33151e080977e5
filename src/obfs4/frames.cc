#include "obfs4/frames.h"

#include <sodium.h>

#include <cstring>

namespace obfs4 {

static_assert(tagLength == FrameBox::kTagLength);

const base::Error& ErrTagMismatch() {
    static const base::Error& e = base::named_error(base::Error::New("obfs4: frame failed authentication"));
    return e;
}
const base::Error& ErrFrameLength() {
    static const base::Error& e = base::named_error(base::Error::New("obfs4: invalid frame length"));
    return e;
}
const base::Error& ErrNonceCounterWrapped() {
    static const base::Error& e = base::named_error(base::Error::New("obfs4: frame counter exhausted"));
    return e;
}
const base::Error& ErrPacket() {
    static const base::Error& e = base::named_error(base::Error::New("obfs4: malformed packet"));
    return e;
}

namespace {

void put_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint16_t mask_of(HashDrbg& d) {
    auto b = d.next_block();
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

// Key material: the secretbox key (32 bytes), the nonces' shared prefix (16),
// then the seed of the length masks.
FrameEncoder::FrameEncoder(KeyMaterial key)
    : box_(key.data(), key.data() + 32), masks_(key.subspan<48, drbgSeedLength>()) {}

FrameEncoder::~FrameEncoder() = default;

base::Result<size_t> FrameEncoder::encode_packet(uint8_t type, std::span<const uint8_t> data, size_t pad,
                                                 std::span<uint8_t> out) {
    size_t plain = packetOverhead + data.size() + pad;
    if (plain > maximumFramePayloadLength)
        return base::Errorf("obfs4: packet of {} bytes exceeds the frame limit of {}", plain,
                            maximumFramePayloadLength);
    size_t total = lengthLength + tagLength + plain;
    if (out.size() < total) return base::Errorf("obfs4: frame buffer of {} bytes too small for {}", out.size(), total);
    if (counter_ == 0) return ErrNonceCounterWrapped();

    uint8_t* box = out.data() + lengthLength;
    uint8_t* msg = box + tagLength;
    msg[0] = type;
    msg[1] = static_cast<uint8_t>(data.size() >> 8);
    msg[2] = static_cast<uint8_t>(data.size());
    if (!data.empty()) std::memmove(msg + packetOverhead, data.data(), data.size());
    std::memset(msg + packetOverhead + data.size(), 0, pad);

    uint8_t counter[8];
    put_be64(counter, counter_);
    box_.seal(msg, plain, box, counter);
    counter_++;

    uint16_t len = static_cast<uint16_t>(tagLength + plain) ^ mask_of(masks_);
    out[0] = static_cast<uint8_t>(len >> 8);
    out[1] = static_cast<uint8_t>(len);
    return total;
}

FrameDecoder::FrameDecoder(KeyMaterial key)
    : box_(key.data(), key.data() + 32), masks_(key.subspan<48, drbgSeedLength>()) {}

FrameDecoder::~FrameDecoder() { sodium_memzero(plain_.data(), plain_.size()); }

base::Result<FrameDecoder::Step> FrameDecoder::decode(std::span<const uint8_t> in) {
    if (failed_) return failed_;
    Step step;
    if (next_length_ == 0) {
        if (in.size() < lengthLength) return step;
        if (counter_ == 0) return failed_ = ErrNonceCounterWrapped();
        uint16_t len = static_cast<uint16_t>(in[0] << 8 | in[1]) ^ mask_of(masks_);
        // A length outside the limits can only come from corruption or a
        // forger; reading on would mean trusting it.
        if (len < minBoxLength || len > maxBoxLength)
            return failed_ = base::Wrapf(ErrFrameLength(), "{} {} (allowed {} to {})", ErrFrameLength(), len,
                                         minBoxLength, maxBoxLength);
        next_length_ = len;
        step.consumed = lengthLength;
        in = in.subspan(lengthLength);
    }
    if (in.size() < next_length_) return step;

    uint8_t counter[8];
    put_be64(counter, counter_);
    size_t plain = next_length_ - tagLength;
    if (!box_.open(plain_.data(), in.data() + tagLength, plain, in.data(), counter)) return failed_ = ErrTagMismatch();
    counter_++;
    step.consumed += next_length_;
    step.plaintext = std::span<const uint8_t>(plain_.data(), plain);
    next_length_ = 0;
    return step;
}

base::Result<Packet> parse_packet(std::span<const uint8_t> plaintext) {
    if (plaintext.size() < packetOverhead)
        return base::Wrapf(ErrPacket(), "{}: {} bytes, shorter than its header", ErrPacket(), plaintext.size());
    size_t len = size_t(plaintext[1]) << 8 | plaintext[2];
    if (len > plaintext.size() - packetOverhead)
        return base::Wrapf(ErrPacket(), "{}: payload length {} in a packet of {} bytes", ErrPacket(), len,
                           plaintext.size());
    return Packet{plaintext[0], plaintext.subspan(packetOverhead, len)};
}

}  // namespace obfs4
