// Datagrams on a byte stream: each one as a two-byte little-endian length and
// the datagram itself, frame after frame. The server side speaks the same
// frames, so this is a wire format. The codec does no I/O: callers move the
// bytes, it says what they mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "net/limits.h"

namespace hop {

// The largest datagram hopping mode carries.
using net::kMaxUdpLen;

inline constexpr size_t kFrameHeaderLen = 2;

// Writes the length of a frame's datagram into its first two bytes.
void put_frame_length(std::span<uint8_t, kFrameHeaderLen> header, size_t length);

// The frame of one datagram, for writers that already hold the bytes.
std::vector<uint8_t> frame_datagram(std::span<const uint8_t> datagram);

// Takes a stream in large pieces and hands out every complete frame in them
// without copying. A frame announcing more than the capacity is passed over
// and dropped, with a "Recovered panic:" line on standard output, so the
// stream stays in step.
class FrameReader {
public:
    explicit FrameReader(size_t datagram_capacity = kMaxUdpLen);

    // The room to read into, then the outcome of that read. A failed read
    // becomes "read err on <local> from <remote>: <cause>"; the cause is the
    // plain end of the stream only when it ended between two frames,
    // otherwise an unexpected end. The stream is only named, never read.
    std::span<uint8_t> room();
    base::Error took(const base::Result<size_t>& read, const base::Stream& stream);

    // The next complete datagram already taken, valid until the next room();
    // nothing when more bytes are needed.
    std::optional<std::span<const uint8_t>> next();

private:
    size_t capacity_;
    std::vector<uint8_t> buf_;
    size_t start_ = 0, end_ = 0;
    size_t skip_ = 0;  // bytes of an oversized frame still to pass over
};

}  // namespace hop
