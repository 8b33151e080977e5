// Datagrams on a byte stream: each one as a two-byte little-endian length and
// the datagram itself, frame after frame. The server side speaks the same
// frames, so this is a wire format.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace corvane {

// The largest datagram hopping mode carries.
inline constexpr size_t MaxUDPLen = 65507;

struct UDPFrame {
    std::vector<uint8_t> frame;       // length bytes + datagram, a buffer of its own
    asio::ip::udp::endpoint source;   // who sent the datagram
};

// Receives one datagram into the scratch buffer and returns it framed.
asio::awaitable<base::Result<UDPFrame>> ReadUDPFrameTCP(asio::ip::udp::socket& udpConn,
                                                        std::span<uint8_t> datagramBuffer);

// Reads one frame from the stream and returns the datagram in a buffer of its
// own. A frame longer than the scratch buffer is read past and dropped, so the
// stream stays in step: the result is then empty (no datagram, no error) and a
// "Recovered panic:" line on standard output reports it.
asio::awaitable<base::Result<std::optional<std::vector<uint8_t>>>> ReadTCPFrameUDP(
    base::Stream& tcpConn, std::span<uint8_t> datagramBuffer, std::span<uint8_t, 2> lengthBuffer);

// The frame of one datagram, for writers that already hold the bytes.
std::vector<uint8_t> frame_datagram(std::span<const uint8_t> datagram);

}  // namespace corvane
