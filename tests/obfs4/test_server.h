// The server's half of the obfs4 handshake, for unit tests that need a
// counterpart without a process: it checks a client request as a server
// must and writes a response (optionally followed by frames).
#pragma once

#include <sodium.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "base/stream.h"
#include "obfs4/elligator/elligator.h"
#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "obfs4/ntor.h"

namespace obfs4test {

// Session keys drawn from a seed, so that a fuzzer's finding replays.
inline obfs4::SessionKey seeded_session_key(std::span<const uint8_t> seed_bytes) {
    // A seed shorter than randombytes_SEEDBYTES is padded with zeros and a longer one is cut off,
    // so input of any length works.
    std::array<uint8_t, randombytes_SEEDBYTES> seed{};
    std::memcpy(seed.data(), seed_bytes.data(), std::min(seed.size(), seed_bytes.size()));
    uint64_t n = 0;
    return obfs4::generate_session_key([&](std::span<uint8_t> out) {
        auto s = seed;
        // The same seed yields the same bytes, so the call counter is mixed in, low byte first, to
        // make repeated draws differ: call 0 uses the seed as is, call 1 flips the lowest bit of
        // byte 0, call 256 that of byte 1.
        for (int i = 0; i < 8; i++) s[i] ^= static_cast<uint8_t>(n >> (8 * i));
        n++;
        randombytes_buf_deterministic(out.data(), out.size(), s.data());
    });
}

// HMAC-SHA256 over a followed by b, cut to its first 16 bytes. Feeding the parts in turn equals
// hashing them joined, so the epoch text can follow a message without a copy; an empty b adds
// nothing.
inline std::array<uint8_t, 16> hmac16(std::span<const uint8_t> key, std::span<const uint8_t> a,
                                      std::span<const uint8_t> b = {}) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, a.data(), a.size());
    crypto_auth_hmacsha256_update(&st, b.data(), b.size());
    uint8_t full[32];
    crypto_auth_hmacsha256_final(&st, full);
    std::array<uint8_t, 16> out;
    std::memcpy(out.data(), full, 16);
    return out;
}

// The view borrows the string's storage, so the string has to outlive it; answer() keeps the epoch
// text in a local for that reason.
inline std::span<const uint8_t> text_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Identity {
    obfs4::Key32 b{}, pub_b{};
    obfs4::NodeId id{};
    // The same tag gives the same identity, with bytes wrapping at 256: tag 1 makes b 7, 8, 9...
    // and id 1, 2, 3... The public key is computed only once b is filled.
    static Identity make(uint8_t tag) {
        Identity i;
        for (size_t k = 0; k < i.b.size(); k++) i.b[k] = static_cast<uint8_t>(tag * 7 + k);
        crypto_scalarmult_base(i.pub_b.data(), i.b.data());
        for (size_t k = 0; k < i.id.size(); k++) i.id[k] = static_cast<uint8_t>(tag + k);
        return i;
    }
    // Public key first, then node ID (32 + 20 = 52 bytes). Both sides key their marks and MACs
    // with this, so the order is part of the protocol.
    std::array<uint8_t, 52> mac_key() const {
        std::array<uint8_t, 52> k;
        std::memcpy(k.data(), pub_b.data(), 32);
        std::memcpy(k.data() + 32, id.data(), 20);
        return k;
    }
};

struct ServerReply {
    std::vector<uint8_t> response;  // Y' | AUTH | P_S | M_S | MAC_S
    obfs4::KeyMaterialBoth okm;
};

// Checks `request` as the server would for epoch hour `epoch` and answers
// with `pad_len` bytes of padding. No value when the request is refused.
inline std::optional<ServerReply> answer(const Identity& who, std::span<const uint8_t> request, int64_t epoch,
                                         size_t pad_len) {
    auto key = who.mac_key();
    if (request.size() < obfs4::kClientHandshakeLength) return std::nullopt;
    std::array<uint8_t, 32> xr;
    std::memcpy(xr.data(), request.data(), 32);
    auto mark = hmac16(key, xr);
    // The mark and the MAC are expected in the last 32 bytes, not searched for, so a request with
    // anything after them is refused. With 200 bytes, the mark sits at 168 to 183 and the MAC at
    // 184 to 199.
    size_t pos = request.size() - 32;
    if (std::memcmp(request.data() + pos, mark.data(), 16) != 0) return std::nullopt;
    std::string e = std::to_string(epoch);
    // The MAC covers everything up to and including the mark, then the hour in decimal, so a
    // request built for another hour fails here even though its mark matches.
    auto mac = hmac16(key, request.first(pos + 16), text_bytes(e));
    if (std::memcmp(request.data() + pos + 16, mac.data(), 16) != 0) return std::nullopt;

    auto pub_x = obfs4::representative_to_public(xr);
    // A fresh key is drawn on each call, so two answers to the same request differ.
    auto eph = obfs4::generate_session_key();
    auto nt = obfs4::ntor_server(eph.private_key, eph.public_key, who.b, who.pub_b, who.id, pub_x);
    if (!nt.ok) return std::nullopt;

    ServerReply r;
    auto& out = r.response;
    out.insert(out.end(), eph.representative.begin(), eph.representative.end());
    out.insert(out.end(), nt.auth.begin(), nt.auth.end());
    std::vector<uint8_t> pad(pad_len);
    if (!pad.empty()) randombytes_buf(pad.data(), pad.size());
    out.insert(out.end(), pad.begin(), pad.end());
    auto ms = hmac16(key, eph.representative);
    out.insert(out.end(), ms.begin(), ms.end());
    // This reads the response built so far, so it has to come after the mark is appended and
    // before the MAC itself is. It uses the client's epoch text again.
    auto macs = hmac16(key, out, text_bytes(e));
    out.insert(out.end(), macs.begin(), macs.end());
    obfs4::ntor_kdf(nt.key_seed, r.okm);
    return r;
}

// The server's sending half: it uses the second 72 bytes of key material.
inline obfs4::KeyMaterial server_send_key(const obfs4::KeyMaterialBoth& okm) {
    return obfs4::KeyMaterial(okm.data() + obfs4::kKeyMaterialLength, obfs4::kKeyMaterialLength);
}
// The half the client encodes with, for opening what FakeServerConn collects in frames.
inline obfs4::KeyMaterial server_recv_key(const obfs4::KeyMaterialBoth& okm) {
    return obfs4::KeyMaterial(okm.data(), obfs4::kKeyMaterialLength);
}

inline void append_frame(obfs4::FrameEncoder& enc, std::vector<uint8_t>& out, uint8_t type,
                         std::span<const uint8_t> data, size_t pad = 0) {
    // Scratch space for the largest segment; only the bytes the encoder reports as written are
    // appended.
    std::vector<uint8_t> f(obfs4::kMaximumSegmentLength);
    auto n = enc.encode_packet(type, data, pad, f);
    out.insert(out.end(), f.begin(), f.begin() + static_cast<ptrdiff_t>(n.value()));
}

// A connection to a pretend obfs4 server: the first write is taken as the
// client's request and answered (after `reply_delay`); later writes are
// collected as frames. Deadlines set on it are recorded.
class FakeServerConn : public base::Stream {
public:
    FakeServerConn(Identity who, int64_t epoch, std::chrono::milliseconds reply_delay = {})
        : who_(who), epoch_(epoch), delay_(reply_delay) {}

    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override {
        if (closed) co_return base::Error::make("use of closed network connection");
        // An empty queue means end of stream at once, without waiting for a later write, so
        // whatever a test wants read must be queued first.
        if (pending_.empty()) co_return base::ErrEOF();
        if (delay_.count() > 0) {
            asio::steady_timer t(base::executor(), delay_);
            std::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // Cleared so that only the first read with data waits; later ones return immediately.
            delay_ = {};
        }
        // Taken after the wait, so bytes queued meanwhile count too. A short buffer takes what
        // fits and leaves the rest: 10 of 25 bytes leaves 15 for the next read.
        size_t n = std::min(buf.size(), pending_.size());
        std::copy(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n), buf.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
        co_return n;
    }
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override {
        if (closed) co_return base::Result<size_t>(0, base::Error::make("use of closed network connection"));
        if (!reply) {
            // The whole request has to arrive in this one write. If it is refused, reply stays
            // empty, the write still reports success, reads give end of stream, and the next write
            // is tried as a new request.
            reply = answer(who_, buf, epoch_, 200);
            if (reply) {
                pending_.insert(pending_.end(), reply->response.begin(), reply->response.end());
                enc_.emplace(server_send_key(reply->okm));
                DrbgSeedBytes seed{};
                std::vector<uint8_t> f;
                // The seed frame is the encoder's first and is queued right behind the response,
                // so one read may return the end of the handshake together with frame bytes.
                append_frame(*enc_, f, obfs4::kPacketTypePrngSeed, seed);
                pending_.insert(pending_.end(), f.begin(), f.end());
            }
        } else {
            frames.insert(frames.end(), buf.begin(), buf.end());
        }
        co_return buf.size();
    }
    base::Error close() override {
        closed = true;
        return {};
    }
    base::NetAddr local_addr() const override { return {"tcp", asio::ip::make_address("127.0.0.1"), 1111}; }
    base::NetAddr remote_addr() const override { return {"tcp", asio::ip::make_address("127.0.0.2"), 2222}; }
    // Deadlines are only stored for tests to inspect; they do not cut a delayed read short.
    void set_read_deadline(base::Deadline d) override { read_deadlines.push_back(d); }
    void set_write_deadline(base::Deadline d) override { write_deadlines.push_back(d); }
    asio::any_io_executor executor() const override { return base::executor(); }

    // Queues payload for the client, in frames.
    void send_payload(std::span<const uint8_t> data) {
        std::vector<uint8_t> f;
        // Needs an accepted request beforehand, since enc_ is empty until then.
        append_frame(*enc_, f, obfs4::kPacketTypePayload, data);
        pending_.insert(pending_.end(), f.begin(), f.end());
    }

    using DrbgSeedBytes = std::array<uint8_t, 24>;
    std::optional<ServerReply> reply;  // set once the request checked out
    // Still encoded, and joined without the boundaries between writes.
    std::vector<uint8_t> frames;       // what the client sent after its request
    std::vector<base::Deadline> read_deadlines, write_deadlines;
    bool closed = false;

private:
    Identity who_;
    int64_t epoch_;
    std::chrono::milliseconds delay_;
    std::deque<uint8_t> pending_;
    // Kept for the life of the connection, so payload frames continue the sequence the seed frame
    // began.
    std::optional<obfs4::FrameEncoder> enc_;
};

}  // namespace obfs4test
