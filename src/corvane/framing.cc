/*
 * Carries UDP datagrams over a byte stream. ReadUDPFrameTCP takes one datagram off a socket and
 * returns it framed, ready to write; ReadTCPFrameUDP reads a length and then that many bytes back.
 * Both work in scratch buffers lent by the caller, which must stay alive until the coroutine
 * completes, and both hand out data in a buffer of its own.
 */
#include "corvane/framing.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "base/tcp.h"

namespace corvane {

namespace {

// An IPv6 address contains colons itself, so brackets set it off from the port, as in [::1]:53.
std::string udp_text(const asio::ip::udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Low byte first: 300 is 0x012c and becomes 2c 01. The length must not exceed 65535, since higher
// bits are cut off.
void put_length(uint8_t* p, size_t n) {
    p[0] = static_cast<uint8_t>(n & 0xff);
    p[1] = static_cast<uint8_t>(n >> 8);
}

}  // namespace

std::vector<uint8_t> frame_datagram(std::span<const uint8_t> datagram) {
    std::vector<uint8_t> out(datagram.size() + 2);
    put_length(out.data(), datagram.size());
    // An empty datagram still makes a frame, the two bytes 00 00; the copy is skipped because its
    // source pointer may be null.
    if (!datagram.empty()) std::memcpy(out.data() + 2, datagram.data(), datagram.size());
    return out;
}

asio::awaitable<base::Result<UDPFrame>> ReadUDPFrameTCP(asio::ip::udp::socket& udpConn,
                                                        std::span<uint8_t> datagramBuffer) {
    UDPFrame out;
    std::error_code ec;
    size_t n = co_await udpConn.async_receive_from(asio::buffer(datagramBuffer.data(), datagramBuffer.size()),
                                                   out.source, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        std::error_code lec;
        // The lookup has its own error code, so a failure here cannot replace the read error being
        // reported.
        auto local = udpConn.local_endpoint(lec);
        base::Error cause = base::Error::New(base::error_text(ec));
        co_return base::Wrapf(cause, "read err on {}: {}", udp_text(local), cause);
    }
    out.frame = frame_datagram(datagramBuffer.first(n));
    co_return out;
}

asio::awaitable<base::Result<std::optional<std::vector<uint8_t>>>> ReadTCPFrameUDP(
    base::Stream& tcpConn, std::span<uint8_t> datagramBuffer, std::span<uint8_t, 2> lengthBuffer) {
    auto fail = [&](const base::Error& cause) {
        return base::Wrapf(cause, "read err on {} from {}: {}", tcpConn.local_addr().String(),
                           tcpConn.remote_addr().String(), cause);
    };
    // This error keeps the cause read_full gave it, whereas the later reads turn ErrEOF into
    // ErrUnexpectedEOF.
    if (base::Error err = co_await base::read_full(tcpConn, lengthBuffer)) co_return fail(err);
    size_t length = size_t{lengthBuffer[0]} | (size_t{lengthBuffer[1]} << 8);
    if (length > datagramBuffer.size()) {
        // Read the oversized datagram past and drop it: leaving it on the
        // stream would make its middle the next frame's length.
        std::printf("Recovered panic: frame length %zu exceeds datagram buffer capacity %zu\n", length,
                    datagramBuffer.size());
        std::fflush(stdout);
        size_t left = length;
        while (left > 0) {
            // The scratch buffer is reused piece by piece: 5000 bytes through a buffer of 2048 go
            // as 2048, 2048 and 904.
            size_t chunk = std::min(left, datagramBuffer.size());
            if (base::Error err = co_await base::read_full(tcpConn, datagramBuffer.first(chunk))) {
                co_return fail(base::Is(err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : err);
            }
            left -= chunk;
        }
        // An empty optional means a dropped frame; a frame of length 0 returns a present but empty
        // vector instead.
        co_return std::optional<std::vector<uint8_t>>();
    }
    if (length > 0) {
        if (base::Error err = co_await base::read_full(tcpConn, datagramBuffer.first(length))) {
            // The length arrived, so an end here is always inside a frame.
            co_return fail(base::Is(err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : err);
        }
    }
    co_return std::optional<std::vector<uint8_t>>(
        std::vector<uint8_t>(datagramBuffer.begin(), datagramBuffer.begin() + static_cast<ptrdiff_t>(length)));
}

}  // namespace corvane
