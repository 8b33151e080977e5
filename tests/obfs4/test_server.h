// The server's half of the obfs4 handshake, for unit tests that need a
// counterpart without a process: it checks a client request as a server
// must and writes a response (optionally followed by frames).
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "obfs4/elligator/elligator.h"
#include "obfs4/framing.h"
#include "obfs4/handshake.h"
#include "obfs4/ntor.h"

namespace obfs4test {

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

inline std::span<const uint8_t> text_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Identity {
    obfs4::Key32 b{}, B{};
    obfs4::NodeID id{};
    static Identity Make(uint8_t tag) {
        Identity i;
        for (size_t k = 0; k < i.b.size(); k++) i.b[k] = static_cast<uint8_t>(tag * 7 + k);
        crypto_scalarmult_base(i.B.data(), i.b.data());
        for (size_t k = 0; k < i.id.size(); k++) i.id[k] = static_cast<uint8_t>(tag + k);
        return i;
    }
    std::array<uint8_t, 52> mac_key() const {
        std::array<uint8_t, 52> k;
        std::memcpy(k.data(), B.data(), 32);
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
    if (request.size() < obfs4::clientHandshakeLength) return std::nullopt;
    std::array<uint8_t, 32> xr;
    std::memcpy(xr.data(), request.data(), 32);
    auto mark = hmac16(key, xr);
    size_t pos = request.size() - 32;
    if (std::memcmp(request.data() + pos, mark.data(), 16) != 0) return std::nullopt;
    std::string e = std::to_string(epoch);
    auto mac = hmac16(key, request.first(pos + 16), text_bytes(e));
    if (std::memcmp(request.data() + pos + 16, mac.data(), 16) != 0) return std::nullopt;

    auto X = obfs4::representative_to_public(xr);
    auto eph = obfs4::generate_session_key();
    auto nt = obfs4::ntor_server(eph.private_key, eph.public_key, who.b, who.B, who.id, X);
    if (!nt.ok) return std::nullopt;

    ServerReply r;
    auto& out = r.response;
    out.insert(out.end(), eph.representative.begin(), eph.representative.end());
    out.insert(out.end(), nt.auth.begin(), nt.auth.end());
    std::vector<uint8_t> pad(pad_len);
    randombytes_buf(pad.data(), pad.size());
    out.insert(out.end(), pad.begin(), pad.end());
    auto ms = hmac16(key, eph.representative);
    out.insert(out.end(), ms.begin(), ms.end());
    auto macs = hmac16(key, out, text_bytes(e));
    out.insert(out.end(), macs.begin(), macs.end());
    obfs4::ntor_kdf(nt.key_seed, r.okm);
    return r;
}

// The server's sending half: it uses the second 72 bytes of key material.
inline obfs4::KeyMaterial server_send_key(const obfs4::KeyMaterialBoth& okm) {
    return obfs4::KeyMaterial(okm.data() + obfs4::keyMaterialLength, obfs4::keyMaterialLength);
}
inline obfs4::KeyMaterial server_recv_key(const obfs4::KeyMaterialBoth& okm) {
    return obfs4::KeyMaterial(okm.data(), obfs4::keyMaterialLength);
}

inline void append_frame(obfs4::FrameEncoder& enc, std::vector<uint8_t>& out, uint8_t type,
                         std::span<const uint8_t> data, size_t pad = 0) {
    std::vector<uint8_t> f(obfs4::maximumSegmentLength);
    auto n = enc.encode_packet(type, data, pad, f);
    out.insert(out.end(), f.begin(), f.begin() + static_cast<ptrdiff_t>(n.value()));
}

}  // namespace obfs4test
