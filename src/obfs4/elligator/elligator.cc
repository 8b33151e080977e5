#include "obfs4/elligator/elligator.h"

#include <sodium.h>

#include <cstring>

#include "base/log.h"
#include "obfs4/elligator/field.h"

namespace obfs4 {
namespace {

using field::Element;

constexpr uint32_t kA = 486662;  // Curve25519: v^2 = u^3 + A u^2 + u
// A broken random source can make every candidate unrepresentable; half of all candidates
// succeed, so this many failures in a row never happens with a working one.
constexpr int kMaxAttempts = 1024;

// A point of edwards25519 with Z = 1, kept in the form the addition below consumes.
struct Cached {
    Element y_minus_x;
    Element y_plus_x;
    Element t2d;  // 2 d x y
};

struct Curve {
    Element d;
    Element d2;
    Cached torsion[8];
};

Cached cache(const Curve& c, const Element& x, const Element& y) {
    return {field::sub(y, x), field::add(y, x), field::mul(field::mul(x, y), c.d2)};
}

// The curve constants and the eight points of order dividing 8, worked out once from the curve's
// definition rather than copied as opaque bytes.
const Curve& curve() {
    static const Curve kValue = [] {
        Curve c;
        // d = -121665 / 121666
        c.d = field::neg(field::mul(field::from_u64(121665), field::invert(field::from_u64(121666))));
        c.d2 = field::add(c.d, c.d);
        const Element& i = field::sqrt_minus_one();
        const Element one = field::one();
        const Element zero = field::zero();

        // Points of order 8 have y = ±i x (their double has y = 0), which turns the curve
        // equation into d x^4 - 2 x^2 - 1 = 0, so x^2 = (1 ± sqrt(1 + d)) / d; d is not a square,
        // so exactly one of the two signs gives a square.
        Element s;
        field::sqrt_ratio(field::add(one, c.d), one, s);
        Element x8;
        if (!field::sqrt_ratio(field::add(one, s), c.d, x8)) field::sqrt_ratio(field::sub(one, s), c.d, x8);
        Element y8 = field::mul(x8, i);

        const Element xs[8] = {zero, zero, i, field::neg(i), x8, x8, field::neg(x8), field::neg(x8)};
        const Element ys[8] = {one, field::neg(one), zero, zero, y8, field::neg(y8), y8, field::neg(y8)};
        for (int k = 0; k < 8; k++) c.torsion[k] = cache(c, xs[k], ys[k]);
        return c;
    }();
    return kValue;
}

// Constant-time table read: every entry is touched whatever the index.
Cached torsion_point(const Curve& c, unsigned index) {
    Cached out = c.torsion[0];
    for (unsigned k = 1; k < 8; k++) {
        bool hit = (((k ^ index) - 1u) >> 31) & 1;  // k == index, spelled without a compare
        out.y_minus_x = field::select(out.y_minus_x, c.torsion[k].y_minus_x, hit);
        out.y_plus_x = field::select(out.y_plus_x, c.torsion[k].y_plus_x, hit);
        out.t2d = field::select(out.t2d, c.torsion[k].t2d, hit);
    }
    return out;
}

// Decodes a compressed edwards25519 point into affine x and y.
bool decompress(const Curve& c, const std::array<uint8_t, 32>& in, Element& x, Element& y) {
    y = field::from_bytes(in);
    Element yy = field::square(y);
    bool ok = field::sqrt_ratio(field::sub(yy, field::one()), field::add(field::mul(c.d, yy), field::one()), x);
    bool sign = in[31] >> 7;
    x = field::select(x, field::neg(x), field::is_odd(x) != sign);
    return ok;
}

// Representative of u = n/m in the branch `second`, with n and m kept apart so that a candidate
// that turns out unrepresentable costs no inversion:
//   first:  r^2 = -u / (2 (u + A))  = -n / (2 (n + A m))
//   second: r^2 = -(u + A) / (2 u)  = -(n + A m) / (2 n)
// On success `inv_m` holds 1/m, from the same exponentiation as the square root.
bool ratio_to_representative(const Element& n, const Element& m, bool second, uint8_t high_bits,
                             std::array<uint8_t, 32>& repr, Element& inv_m) {
    Element n_am = field::add(n, field::mul_small(m, kA));
    Element num = field::neg(field::select(n, n_am, second));
    Element den = field::select(n_am, n, second);
    den = field::add(den, den);
    Element r;
    if (!field::sqrt_ratio_and_invert(num, den, m, r, inv_m)) return false;
    repr = field::to_bytes(field::abs(r));
    // r <= (p-1)/2 < 2^254 leaves the top two bits free; filling them keeps the bytes uniform.
    repr[31] |= static_cast<uint8_t>((high_bits & 3) << 6);
    return true;
}

Element decode_representative(const std::array<uint8_t, 32>& repr) {
    std::array<uint8_t, 32> masked = repr;
    masked[31] &= 0x3f;
    Element r = field::from_bytes(masked);
    // w = -A / d with d = 1 + 2 r^2; never a division by zero since -1/2 is not a square.
    // w is the point's u when g(w) = w^3 + A w^2 + w is a square, else -w - A is. Multiplied by
    // the square d^4, g(w) becomes e = A d (A^2 (d - 1) - d^2), which needs no 1/d, and e is never
    // 0 (w != 0, and w^2 + A w + 1 has no root because A^2 - 4 is not a square). So one
    // exponentiation of e d^2, which has e's Legendre symbol, gives both that symbol and, through
    // 1/d = e d / (e d^2), the inverse.
    Element rr = field::square(r);
    Element d = field::add(field::add(rr, rr), field::one());
    Element d2 = field::square(d);
    Element a2_dm1 = field::mul_small(field::mul_small(field::add(rr, rr), kA), kA);  // A^2 (d - 1)
    Element e = field::mul_small(field::mul(field::sub(a2_dm1, d2), d), kA);
    Element chi;
    Element inv_ed2 = field::invert_and_legendre(field::mul(e, d2), chi);
    Element w = field::neg(field::mul_small(field::mul(field::mul(inv_ed2, e), d), kA));
    Element other = field::sub(field::neg(w), field::from_u64(kA));
    return field::select(other, w, field::equal(chi, field::one()));
}

void sodium_ready() {
    static const bool kReady = sodium_init() >= 0;
    if (!kReady) base::die("obfs4: libsodium failed to initialise");
}

}  // namespace

SessionKey generate_session_key() {
    sodium_ready();
    return generate_session_key([](std::span<uint8_t> out) { randombytes_buf(out.data(), out.size()); });
}

SessionKey generate_session_key(const RandomFill& fill, int* torsion) {
    sodium_ready();
    const Curve& c = curve();
    // 32 bytes of scalar and one tweak byte per attempt: tweak bit 0 picks the branch of the
    // inverse map, bits 6 and 7 the spare top bits. The scalar's low three bits, which X25519's
    // clamping throws away, pick the low-order point, so the private key is the raw 32 bytes.
    std::array<uint8_t, 33> seed;
    for (int attempt = 0; attempt < kMaxAttempts; attempt++) {
        fill(seed);
        SessionKey key;
        std::memcpy(key.private_key.data(), seed.data(), 32);
        uint8_t tweak = seed[32];
        sodium_memzero(seed.data(), seed.size());

        // crypto_scalarmult_ed25519_base clamps exactly as crypto_scalarmult does, so the clean
        // point is the one whose Montgomery form X25519 would give for this private key.
        std::array<uint8_t, 32> clean;
        if (crypto_scalarmult_ed25519_base(clean.data(), key.private_key.data()) != 0) continue;
        Element x, y;
        if (!decompress(c, clean, x, y)) continue;

        // Clean point + torsion point with the complete twisted Edwards addition for a = -1;
        // both have Z = 1. Only Y3 = G H and Z3 = F G are needed, and the Montgomery
        // u = (Z3 + Y3) / (Z3 - Y3) = (F + H) / (F - H) loses G altogether.
        unsigned index = key.private_key[0] & 7;
        Cached t = torsion_point(c, index);
        Element a = field::mul(field::sub(y, x), t.y_minus_x);
        Element b = field::mul(field::add(y, x), t.y_plus_x);
        Element cc = field::mul(field::mul(x, y), t.t2d);
        Element f = field::sub(field::from_u64(2), cc);
        Element h = field::add(b, a);
        Element n = field::add(f, h);
        Element m = field::sub(f, h);

        Element inv_m;
        if (!ratio_to_representative(n, m, tweak & 1, tweak >> 6, key.representative, inv_m)) {
            sodium_memzero(key.private_key.data(), key.private_key.size());
            continue;
        }
        key.public_key = field::to_bytes(field::mul(n, inv_m));
        if (torsion != nullptr) *torsion = static_cast<int>(index);
        return key;
    }
    base::die("obfs4: no representable session key after many attempts; the random source is broken");
}

std::array<uint8_t, 32> representative_to_public(const std::array<uint8_t, 32>& repr) {
    return field::to_bytes(decode_representative(repr));
}

bool public_to_representative(const std::array<uint8_t, 32>& public_key, bool second, uint8_t high_bits,
                              std::array<uint8_t, 32>& repr) {
    Element u = field::from_bytes(public_key);
    std::array<uint8_t, 32> candidate;
    Element unused;
    if (!ratio_to_representative(u, field::one(), second, high_bits, candidate, unused)) return false;
    // The ratio alone does not know whether u is on the curve or on its twist; only a round trip
    // tells whether the server would recover u.
    if (!field::equal(decode_representative(candidate), u)) return false;
    repr = candidate;
    return true;
}

}  // namespace obfs4
