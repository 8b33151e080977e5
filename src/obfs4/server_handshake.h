// The server side of the obfs4 handshake, without any I/O.
//
// The caller feeds it everything a client has sent so far and gets one of:
// more bytes needed, a refusal (a named error; the caller then drains and
// drops the connection as obfs4 servers do, and tells the source nothing), or
// the reply to write and the session's frame state. Replies are
//
//   Y' | AUTH | P_S | M_S | MAC_S | seed frame
//
// where the seed frame is the first frame of the server's direction: one
// TYPE_PRNG_SEED packet with the identity's 24-byte seed and no padding. It
// always comes right behind the response, so P_S is drawn from [0, 8096]: the
// response alone then fills at most the 8192 bytes a client searches.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "obfs4/drbg.h"
#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "obfs4/ntor.h"

namespace obfs4 {

inline constexpr size_t kInlineSeedFrameLength = kHeaderLength + kDrbgSeedLength;            // 45
inline constexpr size_t kServerMaxPadLength = kMaxHandshakeLength - kServerHandshakeLength;  // 8096

const base::Error& ErrClientMarkNotFound();  // no M_C in the first 8192 bytes (random bytes, another identity)
const base::Error& ErrClientMacMismatch();   // M_C found, MAC_C fits none of the hours E-1, E, E+1
const base::Error& ErrReplayedHandshake();   // a MAC_C this server has accepted before
const base::Error& ErrServerNtorFailed();    // the client's key gave an all-zero shared secret

// What a bridge is: the node ID and key pair clients learn from its
// certificate, and the seed its streams' length distributions come from.
struct ServerIdentity {
    NodeId node_id{};
    Key32 private_key{};
    Key32 public_key{};
    DrbgSeed drbg_seed{};

    // A fresh identity from the system's random source.
    static ServerIdentity generate();
    // The public key for `private_key` (clamped as X25519 does).
    static ServerIdentity from_parts(const NodeId& node_id, const Key32& private_key, const DrbgSeed& drbg_seed);
};

// Seconds since the Unix epoch; tests put the server in any hour they like.
using UnixClock = std::function<int64_t()>;
int64_t unix_seconds_now();

// The MAC_C values of accepted hellos, kept long enough that a hello cannot
// come back while its hour is still accepted, and bounded so that a flood of
// valid hellos cannot grow it without end (the oldest go first then). One
// filter serves every connection of an identity, on any thread.
class ReplayFilter {
public:
    // A hello's MAC stays valid for E-1..E+1, up to three hours after its
    // first use; an hour more covers clocks that move a little.
    static constexpr int64_t kDefaultTtlSeconds = 4 * 3600;
    static constexpr size_t kDefaultCapacity = 1 << 20;

    explicit ReplayFilter(UnixClock clock = unix_seconds_now, int64_t ttl_seconds = kDefaultTtlSeconds,
                          size_t capacity = kDefaultCapacity);

    // True when `mac` was seen within the TTL; otherwise records it.
    bool seen_or_insert(std::span<const uint8_t, kMacLength> mac);
    size_t size() const;

private:
    using Tag = std::array<uint8_t, kMacLength>;
    struct TagHash {
        size_t operator()(const Tag& t) const;
    };
    struct Entry {
        int64_t at;
        Tag tag;
    };
    void expire(int64_t now);

    UnixClock clock_;
    int64_t ttl_;
    size_t capacity_;
    mutable std::mutex mu_;
    std::deque<Entry> order_;  // oldest first
    std::unordered_set<Tag, TagHash> tags_;
};

// The server's state once a hello is accepted.
struct ServerSession {
    size_t request_length = 0;   // bytes of the hello; anything after it is the client's first frames
    int64_t epoch_hour = 0;      // the E that MAC_C matched, echoed in MAC_S
    std::vector<uint8_t> reply;  // response and seed frame, to be written as one
    KeyMaterialBoth okm{};       // as the client has it: client-to-server half first
    // The server sends with the second half and receives with the first,
    // the reverse of the client. The encoder has already sealed the seed frame.
    std::unique_ptr<FrameEncoder> encoder;
    std::unique_ptr<FrameDecoder> decoder;

    KeyMaterial send_key() const { return KeyMaterial(okm.data() + kKeyMaterialLength, kKeyMaterialLength); }
    KeyMaterial recv_key() const { return KeyMaterial(okm.data(), kKeyMaterialLength); }
};

class ServerHandshake {
public:
    // `identity` and `replay` must outlive the handshake.
    ServerHandshake(const ServerIdentity& identity, ReplayFilter& replay, UnixClock clock = unix_seconds_now);
    ServerHandshake(const ServerHandshake&) = delete;
    ServerHandshake& operator=(const ServerHandshake&) = delete;

    // Looks at everything received so far, from its first byte. No value and
    // no error: more bytes are needed. Once it has refused, it keeps refusing
    // with the same error.
    base::Result<std::optional<ServerSession>> parse_request(std::span<const uint8_t> received);

    // The reply's padding length for the next accepted hello; tests pin it.
    void set_pad_length_for_test(size_t n) { pad_override_ = n; }

private:
    std::array<uint8_t, kMarkLength> mac16(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) const;
    base::Result<std::optional<ServerSession>> accept(std::span<const uint8_t> request, int64_t epoch_hour);

    const ServerIdentity& identity_;
    ReplayFilter& replay_;
    UnixClock clock_;
    std::array<uint8_t, 52> mac_key_{};  // B | NODEID
    base::Error failed_;
    std::optional<size_t> pad_override_;
};

}  // namespace obfs4
