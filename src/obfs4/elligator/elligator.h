// Elligator 2 session keys for the obfs4 handshake.
//
// The client's ephemeral public key must look like 32 uniformly random bytes on the wire. We only
// ever send keys that have an Elligator 2 representative, and we add a random low-order component
// to each public key so that the set of keys we emit covers the whole curve (points in the
// prime-order subgroup alone are distinguishable). The server clamps its scalar, which clears the
// low-order part again, so the Diffie-Hellman result is the one of the plain key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace obfs4 {

// A session key pair whose public key has an Elligator 2 representative.
struct SessionKey {
    std::array<uint8_t, 32> private_key;     // X25519 scalar (as fed to crypto_scalarmult)
    std::array<uint8_t, 32> public_key;      // the key the server ends up using in its DH
    std::array<uint8_t, 32> representative;  // what goes on the wire, uniformly random bytes
};

// Loops until a representable key is found. All randomness comes from libsodium.
SessionKey generate_session_key();

// Source of random bytes for the deterministic variant below; it must fill the whole span.
using RandomFill = std::function<void(std::span<uint8_t>)>;

// Same as generate_session_key() with randomness drawn from `fill`, so tests can replay a key.
// `torsion` (if not null) receives which of the 8 low-order points was added, 0..7, in a fixed
// order of our own. A source that never yields a representable key (a broken RNG) aborts the
// process after many attempts instead of spinning for ever.
SessionKey generate_session_key(const RandomFill& fill, int* torsion = nullptr);

// Server's direction: representative -> public key (the two top bits are masked off first).
std::array<uint8_t, 32> representative_to_public(const std::array<uint8_t, 32>& repr);

// Client's direction for any Montgomery u-coordinate (bit 255 ignored, values >= p reduced).
// A representable u has two representatives at most (p-1)/2, one for each of the points (u, v)
// and (u, -v); `second` picks the other one. `high_bits` (0..3) goes into bits 254 and 255.
// Returns true and fills `repr` exactly when representative_to_public(repr) gives u back.
bool public_to_representative(const std::array<uint8_t, 32>& public_key, bool second, uint8_t high_bits,
                              std::array<uint8_t, 32>& repr);

}  // namespace obfs4
