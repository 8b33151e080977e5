#include "hop/datagram_frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hop {

namespace {

size_t frame_length(const uint8_t* header) { return size_t{header[0]} | (size_t{header[1]} << 8); }

void report_oversized(size_t length, size_t capacity) {
    std::printf("Recovered panic: frame length %zu exceeds datagram buffer capacity %zu\n", length, capacity);
    std::fflush(stdout);
}

}  // namespace

void put_frame_length(std::span<uint8_t, kFrameHeaderLen> header, size_t length) {
    header[0] = static_cast<uint8_t>(length & 0xff);
    header[1] = static_cast<uint8_t>(length >> 8);
}

std::vector<uint8_t> frame_datagram(std::span<const uint8_t> datagram) {
    std::vector<uint8_t> out(datagram.size() + kFrameHeaderLen);
    put_frame_length(std::span<uint8_t, kFrameHeaderLen>(out.data(), kFrameHeaderLen), datagram.size());
    if (!datagram.empty()) std::memcpy(out.data() + kFrameHeaderLen, datagram.data(), datagram.size());
    return out;
}

FrameReader::FrameReader(size_t datagram_capacity)
    : capacity_(datagram_capacity), buf_(std::max<size_t>(2 * (datagram_capacity + kFrameHeaderLen), 64 * 1024)) {}

std::span<uint8_t> FrameReader::room() {
    // What is left is the start of one frame, shorter than a whole frame: move
    // it to the front when a whole frame would not fit behind it any more, or
    // when the room for the read grows small.
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (buf_.size() - start_ < capacity_ + kFrameHeaderLen || buf_.size() - end_ < 16 * 1024) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    return std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_);
}

base::Error FrameReader::took(const base::Result<size_t>& read, const base::Stream& stream) {
    if (read.ok()) {
        end_ += read.value();
        return base::Error();
    }
    base::Error cause = read.error();
    if (base::is(cause, base::ErrEOF()) && (end_ > start_ || skip_ > 0)) cause = base::ErrUnexpectedEOF();
    return base::wrapf(cause, "read err on {} from {}: {}", stream.local_addr().text(), stream.remote_addr().text(),
                       cause);
}

std::optional<std::span<const uint8_t>> FrameReader::next() {
    for (;;) {
        if (skip_ > 0) {
            size_t k = std::min(skip_, end_ - start_);
            start_ += k;
            skip_ -= k;
            if (skip_ > 0) return std::nullopt;
        }
        if (end_ - start_ < kFrameHeaderLen) return std::nullopt;
        size_t length = frame_length(buf_.data() + start_);
        if (length > capacity_) {
            // Left on the stream, the oversized datagram's middle would be
            // taken for the next frame's length.
            report_oversized(length, capacity_);
            start_ += kFrameHeaderLen;
            skip_ = length;
            continue;
        }
        if (end_ - start_ < kFrameHeaderLen + length) return std::nullopt;
        std::span<const uint8_t> d(buf_.data() + start_ + kFrameHeaderLen, length);
        start_ += kFrameHeaderLen + length;
        return d;
    }
}

}  // namespace hop
