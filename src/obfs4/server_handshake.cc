/*
 * Decides whether the bytes a client has sent form a valid obfs4 hello and, if so, builds the
 * reply and the session's frame state. parse_request finds the client's mark, checks the MAC
 * behind it against the neighbouring hours and asks the replay filter, in that order; accept then
 * runs the key exchange and lays out the response. Each refusal made on the way is kept in
 * failed_, which later calls return at once. The replay filter is shared between handshakes and
 * takes its own lock, whereas a ServerHandshake has none.
 */
#include "obfs4/server_handshake.h"

#include "obfs4/elligator/elligator.h"
#include "obfs4/sha256.h"
#include "obfs4/wire_random.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace obfs4 {

// The function-local static is set up on the first call, so callers get a reference to one and the
// same error.
const base::Error& ErrClientMarkNotFound() {
    static const base::Error& e = base::named_error(
        base::Error::make("obfs4 handshake: client mark not found in the first 8192 bytes"));
    return e;
}
const base::Error& ErrClientMacMismatch() {
    static const base::Error& e = base::named_error(
        base::Error::make("obfs4 handshake: client MAC matches no accepted epoch hour"));
    return e;
}
const base::Error& ErrReplayedHandshake() {
    static const base::Error& e = base::named_error(base::Error::make("obfs4 handshake: replayed client handshake"));
    return e;
}
const base::Error& ErrServerNtorFailed() {
    static const base::Error& e = base::named_error(
        base::Error::make("obfs4 handshake: client key gives no shared secret"));
    return e;
}

ServerIdentity ServerIdentity::generate() {
    NodeId id;
    Key32 priv;
    DrbgSeed seed;
    randombytes_buf(id.data(), id.size());
    randombytes_buf(priv.data(), priv.size());
    randombytes_buf(seed.data(), seed.size());
    auto out = from_parts(id, priv, seed);
    // The returned identity holds its own copy of the key; this clears only the local one.
    sodium_memzero(priv.data(), priv.size());
    return out;
}

ServerIdentity ServerIdentity::from_parts(const NodeId& node_id, const Key32& private_key, const DrbgSeed& drbg_seed) {
    ServerIdentity s;
    s.node_id = node_id;
    s.private_key = private_key;
    s.drbg_seed = drbg_seed;
    // libsodium clamps a copy of the scalar while multiplying, so private_key stays stored exactly
    // as it was given.
    crypto_scalarmult_base(s.public_key.data(), s.private_key.data());
    return s;
}

// Wall-clock time is needed here, since client and server must arrive at the same epoch hour
// independently.
int64_t unix_seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

size_t ReplayFilter::TagHash::operator()(const Tag& t) const {
    // The tags are HMAC output, so their first bytes already spread well.
    size_t h;
    std::memcpy(&h, t.data(), sizeof h);
    return h;
}

// Capacity is at least 1: with 0, seen_or_insert would find the empty queue "full" and read its
// missing front entry.
ReplayFilter::ReplayFilter(UnixClock clock, int64_t ttl_seconds, size_t capacity)
    : clock_(std::move(clock)), ttl_(ttl_seconds), capacity_(std::max<size_t>(capacity, 1)) {}

// The caller must hold mu_. Entries are queued in order of insertion, so the scan stops at the
// first one still young enough. With the default TTL of 14400 seconds, an entry recorded at 1000
// goes once now reaches 15400.
void ReplayFilter::expire(int64_t now) {
    while (!order_.empty() && now - order_.front().at >= ttl_) {
        tags_.erase(order_.front().tag);
        order_.pop_front();
    }
}

// Lookup and insertion happen under one lock, so of two connections that bring the same hello at
// once only one gets false. order_ and tags_ must hold the same tags; each change touches both.
bool ReplayFilter::seen_or_insert(std::span<const uint8_t, kMacLength> mac) {
    Tag tag;
    std::memcpy(tag.data(), mac.data(), tag.size());
    int64_t now = clock_();
    std::lock_guard lock(mu_);
    expire(now);
    // A repeat does not renew the entry's time, so its TTL still runs from the first use.
    if (tags_.count(tag) != 0) return true;
    // Still full after expiry: the oldest tag makes room although its TTL has not run out.
    if (order_.size() >= capacity_) {
        tags_.erase(order_.front().tag);
        order_.pop_front();
    }
    order_.push_back(Entry{now, tag});
    tags_.insert(tag);
    return false;
}

// May count expired entries, as these leave only during seen_or_insert.
size_t ReplayFilter::size() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

ServerHandshake::ServerHandshake(const ServerIdentity& identity, ReplayFilter& replay, UnixClock clock)
    : identity_(identity), replay_(replay), clock_(std::move(clock)) {
    std::memcpy(mac_key_.data(), identity.public_key.data(), 32);
    std::memcpy(mac_key_.data() + 32, identity.node_id.data(), 20);
}

std::array<uint8_t, kMarkLength> ServerHandshake::mac16(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
    HmacSha256 h(mac_key_);
    h.update(a);
    if (!b.empty()) h.update(b);
    auto full = h.final();
    std::array<uint8_t, kMarkLength> out;
    std::memcpy(out.data(), full.data(), out.size());
    return out;
}

base::Result<std::optional<ServerSession>> ServerHandshake::parse_request(std::span<const uint8_t> received) {
    using Out = std::optional<ServerSession>;
    if (failed_) return failed_;
    // No complete hello is this short, so the search can wait for more bytes.
    if (received.size() < kClientHandshakeLength) return Out{};

    std::array<uint8_t, kRepresentativeLength> repr;
    std::memcpy(repr.data(), received.data(), repr.size());
    // The mark is a MAC of the representative under a key made of the public key and node ID, so
    // it can be recomputed here and searched for behind padding of unknown length.
    auto mark = mac16(repr);

    // Only the first 8192 bytes can hold the hello; a mark that shows up
    // later, or whose MAC would reach past that, is the same as none.
    size_t end = std::min(received.size(), kMaxHandshakeLength);
    auto window = received.first(end);
    auto it = std::search(window.begin() + static_cast<ptrdiff_t>(kRepresentativeLength), window.end(), mark.begin(),
                          mark.end());
    size_t pos = static_cast<size_t>(it - window.begin());
    // A mark whose MAC has not fully arrived is treated like a missing one: below 8192 bytes the
    // client may still send the rest, from there on it is refused.
    if (it == window.end() || pos + kMarkLength + kMacLength > end) {
        if (received.size() >= kMaxHandshakeLength) {
            failed_ = ErrClientMarkNotFound();
            return failed_;
        }
        return Out{};
    }

    auto signed_part = received.first(pos + kMarkLength);
    auto mac = received.subspan(pos + kMarkLength, kMacLength);
    // Integer division gives the hour number: at 7250 seconds it is 2, and the MAC is tried with
    // the decimal texts "1", "2" and "3".
    int64_t hour = clock_() / 3600;
    // Every hour is tried, matched or not, so the time taken says nothing
    // about which one it was.
    std::optional<int64_t> matched;
    for (int64_t e : {hour - 1, hour, hour + 1}) {
        std::string text = std::to_string(e);
        auto want = mac16(signed_part,
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        if (sodium_memcmp(want.data(), mac.data(), kMacLength) == 0) matched = e;
    }
    if (!matched) {
        failed_ = ErrClientMacMismatch();
        return failed_;
    }
    // Recorded only once the MAC holds, so nobody without the bridge line
    // can fill the filter.
    if (replay_.seen_or_insert(std::span<const uint8_t, kMacLength>(mac.data(), kMacLength))) {
        failed_ = ErrReplayedHandshake();
        return failed_;
    }
    // Bytes behind the MAC are left out here; request_length tells the caller where they begin.
    return accept(received.first(pos + kMarkLength + kMacLength), *matched);
}

base::Result<std::optional<ServerSession>> ServerHandshake::accept(std::span<const uint8_t> request,
                                                                   int64_t epoch_hour) {
    std::array<uint8_t, kRepresentativeLength> repr;
    std::memcpy(repr.data(), request.data(), repr.size());
    Key32 pub_x = representative_to_public(repr);

    SessionKey eph = generate_session_key();
    auto nt = ntor_server(eph.private_key, eph.public_key, identity_.private_key, identity_.public_key,
                          identity_.node_id, pub_x);
    // The ephemeral private key has done its work, and wiping it before the check covers the
    // failure path too.
    sodium_memzero(eph.private_key.data(), eph.private_key.size());
    if (!nt.ok) {
        failed_ = ErrServerNtorFailed();
        return failed_;
    }

    ServerSession s;
    s.request_length = request.size();
    s.epoch_hour = epoch_hour;
    ntor_kdf(nt.key_seed, s.okm);
    sodium_memzero(nt.key_seed.data(), nt.key_seed.size());

    // The + 1 lets the draw reach 8096 itself. A pinned length is capped at the same maximum.
    size_t pad = pad_override_ ? std::min(*pad_override_, kServerMaxPadLength)
                               : wire_random_uniform(static_cast<uint32_t>(kServerMaxPadLength + 1));
    auto& out = s.reply;
    // Sized once for response, padding and seed frame, so p stays valid throughout. With no
    // padding that is 96 + 45 = 141 bytes.
    out.resize(kServerHandshakeLength + pad + kInlineSeedFrameLength);
    uint8_t* p = out.data();
    std::memcpy(p, eph.representative.data(), kRepresentativeLength);
    p += kRepresentativeLength;
    std::memcpy(p, nt.auth.data(), kAuthLength);
    p += kAuthLength;
    wire_random_bytes(std::span<uint8_t>(p, pad));
    p += pad;
    // This mark covers the server's representative alone, which lets the client locate the end of
    // the padding.
    auto ms = mac16(eph.representative);
    std::memcpy(p, ms.data(), kMarkLength);
    p += kMarkLength;
    std::string text = std::to_string(epoch_hour);
    // The MAC covers everything written so far, mark included, followed by the hour the client
    // used, which may differ from the hour on this server's clock.
    auto macs = mac16(std::span<const uint8_t>(out.data(), static_cast<size_t>(p - out.data())),
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::memcpy(p, macs.data(), kMacLength);
    p += kMacLength;

    s.encoder = std::make_unique<FrameEncoder>(s.send_key());
    s.decoder = std::make_unique<FrameDecoder>(s.recv_key());
    // The seed frame must be sealed by the session's own encoder, because later frames continue
    // from its state. It fills exactly the 45 bytes left at the end: a 21-byte header and the
    // 24-byte seed.
    auto sealed = s.encoder->encode_packet(kPacketTypePrngSeed, identity_.drbg_seed, 0,
                                           std::span<uint8_t>(p, kInlineSeedFrameLength));
    if (sealed.error()) return sealed.error();
    return std::optional<ServerSession>(std::move(s));
}

}  // namespace obfs4
