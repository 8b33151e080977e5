// The server's end of hopping mode: each obfs4 stream a client opens carries
// framed datagrams (a two-byte little-endian length, then the datagram) for
// OpenVPN's UDP server, and the replies go back framed on a stream.
//
// The streams of one OpenVPN session share one UDP socket toward OpenVPN, so
// that to OpenVPN a client keeps one address however often it hops. A
// socket per stream would make every hop a new address, and OpenVPN 2.6
// follows a new address only for data packets that authenticate: a TLS
// handshake that spans a hop sends its control packets from an address
// OpenVPN does not know, which it drops as a stranger's, and the tunnel never
// comes up. The wire carries no client identity, so a stream is matched to
// its session by what OpenVPN itself puts in the clear at the front of each
// packet: the client's 8-byte session ID on control packets, the peer ID
// the server assigned on data packets (guessable, so only from the same
// client address). A stream whose first datagram matches no session opens
// one with a socket of its own; clients that share a server stay apart.
// Replies go to the session's stream that spoke last.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "hop/datagram_frames.h"

namespace server {

// "bad datagram frame": a frame announced a datagram of no bytes or of more
// than a client ever sends; the stream is out of step or not a client's.
const base::Error& ErrBadFrame();

// Cuts a stream's bytes into datagrams without copying them. Unlike the
// client's reader it does not step over a frame it cannot carry: the client
// never sends one, so the bytes after it cannot be trusted to be frames.
class FrameCutter {
public:
    // Room for one read; the largest frame always fits.
    static constexpr size_t kBufferSize = 2 * (hop::kMaxUdpLen + hop::kFrameHeaderLen);

    FrameCutter();

    // Where the next read goes (never empty), then how much it put there.
    std::span<uint8_t> room();
    void took(size_t n);

    // The next whole datagram taken, valid until the next room(); nothing
    // while more bytes are needed. A bad frame gives ErrBadFrame() with the
    // length it announced, and the cutter stays stuck on it.
    base::Result<std::optional<std::span<const uint8_t>>> next();
    // Whether a frame has begun and not ended: an end of the stream now
    // cuts a datagram short.
    bool partial() const { return end_ > start_; }

private:
    std::unique_ptr<uint8_t[]> buf_;
    size_t start_ = 0, end_ = 0;
};

// What the front of an OpenVPN packet from a client says about its session.
struct SessionHint {
    enum class Kind { kNone, kSessionId, kPeerId };
    Kind kind = Kind::kNone;
    uint64_t id = 0;
    bool operator==(const SessionHint&) const = default;
};
// Control packets (every opcode but the two data ones) begin with the
// sender's session ID, P_DATA_V2 with the peer ID; P_DATA_V1 and anything
// shorter or unknown say nothing.
SessionHint session_hint(std::span<const uint8_t> datagram);

struct HopRelayCounts {
    uint64_t to_udp = 0;     // datagrams sent on toward the UDP server
    uint64_t to_stream = 0;  // datagrams framed back onto the stream
};

// The sessions toward one OpenVPN server. Streams may run on any I/O
// thread; the table is locked only when a stream joins or leaves and when a
// session's IDs change.
class HopRelay : public std::enable_shared_from_this<HopRelay> {
public:
    // How long a session's socket outlives its last stream: a client whose
    // only stream broke comes back on a new one within seconds, and then
    // OpenVPN sees no change at all.
    static constexpr std::chrono::seconds kLinger{60};

    explicit HopRelay(asio::ip::udp::endpoint target);
    ~HopRelay();
    HopRelay(const HopRelay&) = delete;
    HopRelay& operator=(const HopRelay&) = delete;

    // Relays `stream` until either side ends, then closes it. What ended it
    // is logged and returned: the stream's clean end is ErrEOF(). Runs on the
    // stream's executor.
    asio::awaitable<base::Error> serve(base::StreamPtr stream, HopRelayCounts* counts = nullptr);

    const asio::ip::udp::endpoint& target() const { return target_; }
    // Sessions whose sockets are open now, lingering ones included.
    size_t sessions() const;

    struct Session;

private:
    struct Stream;

    asio::awaitable<void> stream_to_udp(Stream& s, FrameCutter& cutter, std::span<const uint8_t> first);
    asio::awaitable<void> udp_to_stream(Stream& s);
    base::Result<std::shared_ptr<Session>> join(const SessionHint& hint, const Stream& stream);
    void leave(const std::shared_ptr<Session>& session, uint64_t id);
    void learn(Stream& s, const SessionHint& hint);
    // Closes the sessions that have lingered long enough; under mu_.
    void sweep(std::chrono::steady_clock::time_point now);

    asio::ip::udp::endpoint target_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Session>> sessions_;
    uint64_t sessions_made_ = 0;  // under mu_: the number the log gives each
    std::atomic<uint64_t> next_id_{1};
};

}  // namespace server
