// The ntor key exchange as obfs4 peers run it, and its key expansion.
//
// obfs4's ntor differs from Tor's in the common suffix of its inputs: where
// Tor writes ID | B | X | Y | PROTOID, obfs4 writes B | B | X | Y | PROTOID |
// ID (the identity key twice, the node ID last). Interoperability needs the
// peers' form, so that is what we compute:
//
//   secret_input = EXP(Y,x) | EXP(B,x) | suffix
//   KEY_SEED     = HMAC-SHA256(key = PROTOID ":key_extract", secret_input)
//   verify       = HMAC-SHA256(key = PROTOID ":key_verify",  secret_input)
//   AUTH         = HMAC-SHA256(key = PROTOID ":mac", verify | suffix | "Server")
//   key material = HKDF-SHA256(IKM = KEY_SEED, salt = PROTOID ":key_extract",
//                              info = PROTOID ":key_expand")
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace obfs4 {

using Key32 = std::array<uint8_t, 32>;
using NodeId = std::array<uint8_t, 20>;

struct NtorOutcome {
    bool ok = false;  // false when either shared secret is all zero
    Key32 key_seed{};
    Key32 auth{};
};

// The client's half: x and X are the session key pair, Y the server's
// session key, B and id the server's identity.
// `exp_bx`, when given, is EXP(B,x) worked out ahead of the connection.
NtorOutcome ntor_client(const Key32& x, const Key32& pub_x, const Key32& pub_y, const Key32& pub_b, const NodeId& id,
                        const Key32* exp_bx = nullptr);

// The server's half, for tests that play the server: EXP(X,y) | EXP(X,b).
NtorOutcome ntor_server(const Key32& y, const Key32& pub_y, const Key32& b, const Key32& pub_b, const NodeId& id,
                        const Key32& pub_x);

// HKDF-SHA256 expansion of KEY_SEED into `out` (up to 255*32 bytes).
void ntor_kdf(const Key32& key_seed, std::span<uint8_t> out);

// Constant-time comparison of two 32-byte tags.
bool auth_equal(const Key32& a, const Key32& b);

}  // namespace obfs4
