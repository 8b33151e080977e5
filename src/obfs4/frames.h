// obfs4 frames and packets, without any I/O.
//
//   frame  = obfuscated length (2, big-endian, XOR a HashDrbg mask)
//            | secretbox (16-byte Poly1305 tag | XSalsa20 ciphertext)
//   packet = type (1) | payload length (2, big-endian) | payload | zero padding
//
// The secretbox holds exactly one packet. Its nonce is a 16-byte prefix from
// the key material and a 64-bit big-endian frame counter that starts at 1 and
// must never wrap. One direction's key material is 72 bytes: secretbox key
// (32), nonce prefix (16), HashDrbg seed for the length masks (24).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "obfs4/drbg.h"
#include "obfs4/framebox.h"

namespace obfs4 {

inline constexpr size_t kMaximumSegmentLength = 1448;  // largest frame on the wire
inline constexpr size_t kLengthLength = 2;
inline constexpr size_t kTagLength = 16;
inline constexpr size_t kFrameOverhead = kLengthLength + kTagLength;
inline constexpr size_t kMaximumFramePayloadLength = kMaximumSegmentLength - kFrameOverhead;  // 1430
inline constexpr size_t kMaxBoxLength = kMaximumSegmentLength - kLengthLength;                // 1446
inline constexpr size_t kMinBoxLength = kTagLength;
inline constexpr size_t kKeyMaterialLength = 32 + 16 + kDrbgSeedLength;  // 72

inline constexpr size_t kPacketOverhead = 3;
inline constexpr size_t kMaxPacketPayloadLength = kMaximumFramePayloadLength - kPacketOverhead;  // 1427
inline constexpr size_t kHeaderLength = kFrameOverhead + kPacketOverhead;                        // 21
inline constexpr uint8_t kPacketTypePayload = 0;
inline constexpr uint8_t kPacketTypePrngSeed = 1;

using KeyMaterial = std::span<const uint8_t, kKeyMaterialLength>;

// Failures of a frame stream. Each ends the stream: nothing after a bad
// frame can be trusted.
const base::Error& ErrTagMismatch();          // "obfs4: frame failed authentication"
const base::Error& ErrFrameLength();          // "obfs4: invalid frame length" (wrapped with the value)
const base::Error& ErrNonceCounterWrapped();  // "obfs4: frame counter exhausted"
const base::Error& ErrPacket();               // "obfs4: malformed packet" (wrapped with details)

// What both directions of a frame stream keep: the box keyed for that
// direction, the nonce counter and the length-mask generator.
class FrameDirection {
public:
    FrameDirection(const FrameDirection&) = delete;
    FrameDirection& operator=(const FrameDirection&) = delete;

    // Frames handled so far plus one: the counter of the next nonce.
    uint64_t counter() const { return counter_; }
    // Moves the counter; only tests need this, to reach its end.
    void seek_counter(uint64_t c) { counter_ = c; }

protected:
    explicit FrameDirection(KeyMaterial key);
    ~FrameDirection();
    // A direction can change hands (from the server's handshake to its
    // stream) and carry on where it was.
    FrameDirection(FrameDirection&&) noexcept = default;

    FrameBox box_;
    uint64_t counter_ = 1;
    HashDrbg masks_;
};

class FrameEncoder : public FrameDirection {
public:
    explicit FrameEncoder(KeyMaterial key);
    FrameEncoder(FrameEncoder&&) noexcept = default;

    // Seals one packet: type, payload (`data`) and `pad` zero bytes, into the
    // front of `out`, which needs room for packet_frame_size(data.size(), pad).
    // Returns the frame's size.
    base::Result<size_t> encode_packet(uint8_t type, std::span<const uint8_t> data, size_t pad, std::span<uint8_t> out);

    static constexpr size_t packet_frame_size(size_t data, size_t pad) { return kHeaderLength + data + pad; }
};

class FrameDecoder : public FrameDirection {
public:
    explicit FrameDecoder(KeyMaterial key);
    ~FrameDecoder();
    FrameDecoder(FrameDecoder&&) noexcept = default;

    // Takes what it can from the front of `in`: the length field once two
    // bytes are there, the box once it is whole. `consumed` says how many
    // bytes to drop; zero means more input is needed. When a frame was
    // opened, `plaintext` is its packet, valid until the next call.
    struct Step {
        size_t consumed = 0;
        std::optional<std::span<const uint8_t>> plaintext;
    };
    base::Result<Step> decode(std::span<const uint8_t> in);
    // A length field taken and its box still to come: the input may not
    // end here.
    bool inside_frame() const { return next_length_ != 0; }

private:
    size_t next_length_ = 0;  // box length once the length field is read
    base::Error failed_;
    std::array<uint8_t, kMaxBoxLength> plain_;
};

// One packet taken apart.
struct Packet {
    uint8_t type;
    std::span<const uint8_t> payload;
};
base::Result<Packet> parse_packet(std::span<const uint8_t> plaintext);

}  // namespace obfs4
