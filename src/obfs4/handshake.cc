/*
 * Builds the client's whole request in the constructor, then looks for the server's response in
 * the bytes received so far. parse_response keeps no progress between calls: the caller passes the
 * growing buffer from its first byte each time until a result or an error comes back. A response
 * has to pass in order the mark search, the MAC, the key exchange and the AUTH comparison before
 * session keys are derived. The marks and MACs of both messages share one key and one hour string,
 * fixed at construction.
 */
#include "obfs4/handshake.h"

#include "obfs4/sha256.h"
#include "obfs4/wire_random.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace obfs4 {

const base::Error& ErrMarkNotFound() {
    static const base::Error& e = base::named_error(
        base::Error::make("obfs4 handshake: server mark not found in the first 8192 bytes"));
    return e;
}
const base::Error& ErrMacMismatch() {
    static const base::Error& e = base::named_error(base::Error::make("obfs4 handshake: server MAC mismatch"));
    return e;
}
const base::Error& ErrNtorFailed() {
    static const base::Error& e = base::named_error(base::Error::make("obfs4 handshake: ntor key exchange failed"));
    return e;
}
const base::Error& ErrAuthMismatch() {
    static const base::Error& e = base::named_error(
        base::Error::make("obfs4 handshake: server AUTH mismatch (the server does not hold the certificate's key)"));
    return e;
}

int64_t epoch_hour_now() {
    using namespace std::chrono;
    return duration_cast<hours>(system_clock::now().time_since_epoch()).count();
}

size_t random_client_pad_length() {
    // The bound is exclusive, hence the + 1: 8128 - 77 + 1 = 8052 gives offsets 0 to 8051, and so
    // lengths 77 to 8128.
    return kClientMinPadLength +
           wire_random_uniform(static_cast<uint32_t>(kClientMaxPadLength - kClientMinPadLength + 1));
}

ClientHandshake::ClientHandshake(const NodeId& node_id, const Key32& server_key, const SessionKey& session,
                                 int64_t epoch_hour, std::span<const uint8_t> padding,
                                 const std::optional<Key32>& exp_bx)
    : node_id_(node_id),
      server_key_(server_key),
      session_(session),
      exp_bx_(exp_bx),
      epoch_(std::to_string(epoch_hour)) {
    // The server key fills bytes 0 to 31 and the node ID bytes 32 to 51, so making or recognising
    // a mark takes both.
    std::memcpy(mac_key_.data(), server_key.data(), 32);
    std::memcpy(mac_key_.data() + 32, node_id.data(), 20);

    request_.reserve(kClientHandshakeLength + padding.size());
    request_.insert(request_.end(), session.representative.begin(), session.representative.end());
    request_.insert(request_.end(), padding.begin(), padding.end());
    auto mark = mac16(session.representative);
    request_.insert(request_.end(), mark.begin(), mark.end());
    // This covers all that is in the request so far, so it must come after the padding and the
    // mark and before the MAC itself is appended. The hour goes in as decimal text: hour 480000 is
    // six ASCII bytes, not a binary integer.
    auto mac = mac16(request_,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(epoch_.data()), epoch_.size()));
    request_.insert(request_.end(), mac.begin(), mac.end());
}

ClientHandshake::~ClientHandshake() {
    sodium_memzero(session_.private_key.data(), session_.private_key.size());
    if (exp_bx_) sodium_memzero(exp_bx_->data(), exp_bx_->size());
}

// Computes HMAC-SHA256 over `a` then `b` and keeps the first 16 of its 32 bytes. The split between
// `a` and `b` does not affect the result.
std::array<uint8_t, 16> ClientHandshake::mac16(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
    HmacSha256 h(mac_key_);
    h.update(a);
    if (!b.empty()) h.update(b);
    auto full = h.final();
    std::array<uint8_t, 16> out;
    std::memcpy(out.data(), full.data(), 16);
    return out;
}

base::Result<std::optional<HandshakeResult>> ClientHandshake::parse_response(std::span<const uint8_t> received) {
    using Out = std::optional<HandshakeResult>;
    if (received.size() < kServerHandshakeLength) return Out{};

    std::array<uint8_t, 32> repr;
    std::memcpy(repr.data(), received.data(), 32);
    auto mark = mac16(repr);

    // The mark stands after Y' and AUTH, and it and the MAC must lie wholly
    // within the handshake limit. The server may send frames right behind
    // the response, so this is a search, not a look at the tail.
    size_t start = kRepresentativeLength + kAuthLength;
    // Input past 8192 bytes is left out of the search, so frame data behind a response cannot
    // supply a match there. Without server padding the mark stands at 64 and the MAC at 80, ending
    // at 96.
    size_t end = std::min(received.size(), kMaxHandshakeLength);
    auto window = received.subspan(0, end);
    auto it = std::search(window.begin() + static_cast<ptrdiff_t>(start), window.end(), mark.begin(), mark.end());
    size_t pos = static_cast<size_t>(it - window.begin());
    // A mark whose MAC has not fully arrived counts as not found yet. Once 8192 bytes are in, more
    // input cannot help, so waiting turns into an error: a mark at 8170 would need bytes up to
    // 8202.
    if (it == window.end() || pos + kMarkLength + kMacLength > end) {
        if (received.size() >= kMaxHandshakeLength) return ErrMarkNotFound();
        return Out{};
    }

    // The MAC covers everything from Y' through the mark. Its hour is the one used in the request,
    // even if the clock has since moved into the next.
    auto want = mac16(received.subspan(0, pos + kMarkLength),
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(epoch_.data()), epoch_.size()));
    if (sodium_memcmp(want.data(), received.data() + pos + kMarkLength, kMacLength) != 0) return ErrMacMismatch();

    Key32 pub_y = representative_to_public(repr);
    Key32 auth;
    std::memcpy(auth.data(), received.data() + kRepresentativeLength, kAuthLength);
    auto nt = ntor_client(session_.private_key, session_.public_key, pub_y, server_key_, node_id_,
                          exp_bx_ ? &*exp_bx_ : nullptr);
    // This has to precede the AUTH comparison, since ntor_client fills in `auth` even when a
    // shared secret was all zero.
    if (!nt.ok) return ErrNtorFailed();
    if (!auth_equal(nt.auth, auth)) return ErrAuthMismatch();

    HandshakeResult res;
    // Tells the caller where the frames begin: with the mark at 100, the response is 100 + 16 + 16
    // = 132 bytes long.
    res.response_length = pos + kMarkLength + kMacLength;
    ntor_kdf(nt.key_seed, res.okm);
    sodium_memzero(nt.key_seed.data(), nt.key_seed.size());
    return Out{res};
}

}  // namespace obfs4
