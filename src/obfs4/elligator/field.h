// Arithmetic in GF(2^255-19), the field under Curve25519 and Ed25519.
//
// libsodium keeps its field code private, and Elligator 2 needs square roots, Legendre symbols and
// ratios that no public libsodium call offers, so this is our own. Everything here is constant
// time: no branch and no memory index depends on an element's value. Comparisons and tests hand
// back a `bool`, but they are computed with masks, never with early exits.
//
// Elements are five 51-bit limbs. Results of add/sub/neg/mul/square are carried so that every limb
// stays below 2^52; any such element is a valid input to every function here, and only to_bytes()
// reduces fully to the canonical value in [0, p).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace obfs4::field {

struct Element {
    uint64_t limb[5];
};

using Bytes = std::array<uint8_t, 32>;

Element zero();
Element one();
Element from_u64(uint64_t v);

// Little-endian, bit 255 ignored (as X25519 does for u-coordinates); values in [p, 2^255) are
// accepted and behave as their residue.
Element from_bytes(std::span<const uint8_t, 32> in);
// The canonical little-endian encoding, always below p.
Bytes to_bytes(const Element& a);

Element add(const Element& a, const Element& b);
Element sub(const Element& a, const Element& b);
Element neg(const Element& a);
Element mul(const Element& a, const Element& b);
Element square(const Element& a);
Element mul_small(const Element& a, uint32_t k);

// a^(p-2): the inverse of a non-zero a, and 0 for 0.
Element invert(const Element& a);

// a^((p-1)/2): 1 for a non-zero square, p-1 for a non-square, 0 for 0.
Element legendre(const Element& a);
// True for 0 and for non-zero squares.
bool is_square(const Element& a);

// invert(a) and legendre(a) for the price of one exponentiation: returns 1/a (0 for 0) and
// leaves the Legendre symbol in `chi`.
Element invert_and_legendre(const Element& a, Element& chi);

// sqrt(u/v) in one exponentiation. On success `root` holds one of the two roots and the result is
// true; u = 0 gives root 0 and true. When u/v is not a square, or v = 0 while u != 0, the result is
// false and `root` is meaningless (but was still computed in the same time).
bool sqrt_ratio(const Element& u, const Element& v, Element& root);

// sqrt_ratio(u, v, root), and 1/m (0 for 0) into `inv_m`, in one exponentiation. Result and `root`
// are as sqrt_ratio's (root may be the other of the two roots); `inv_m` is right whenever the
// result is true, and meaningless (but computed in the same time) when it is false.
bool sqrt_ratio_and_invert(const Element& u, const Element& v, const Element& m, Element& root, Element& inv_m);

// c ? b : a, without a branch.
Element select(const Element& a, const Element& b, bool c);
// Exchanges a and b when c, without a branch.
void swap(Element& a, Element& b, bool c);

bool equal(const Element& a, const Element& b);
bool is_zero(const Element& a);
// Low bit of the canonical encoding: the "sign" Ed25519 stores for x.
bool is_odd(const Element& a);
// True when the canonical value exceeds (p-1)/2, i.e. -a is the smaller of a and -a.
bool is_high(const Element& a);
// The one of a and -a that is at most (p-1)/2.
Element abs(const Element& a);

// 2^((p-1)/4), a square root of -1.
const Element& sqrt_minus_one();

}  // namespace obfs4::field
