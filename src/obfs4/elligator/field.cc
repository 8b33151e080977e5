#include "obfs4/elligator/field.h"

namespace obfs4::field {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kMask = (uint64_t{1} << 51) - 1;

// All ones when c, else zero; the one place a bool turns into a mask.
inline uint64_t mask_of(bool c) { return uint64_t{0} - static_cast<uint64_t>(c); }

// a || b without the short circuit, which would be a branch.
inline bool either(bool a, bool b) { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }

// Moves each limb's bits above 2^51 into the next limb, and returns what
// spills out of the top limb (which is left under 2^51 itself).
inline uint64_t carry_up(Element& a) {
    for (int i = 0; i < 4; i++) {
        a.limb[i + 1] += a.limb[i] >> 51;
        a.limb[i] &= kMask;
    }
    uint64_t top = a.limb[4] >> 51;
    a.limb[4] &= kMask;
    return top;
}

// Brings every limb back under 2^51 (limb 0 may keep a few bits more) so that the next
// multiplication's partial sums fit in 128 bits.
inline Element carry(Element a) {
    a.limb[0] += 19 * carry_up(a);
    return a;
}

// The multiplications below are where all the time of an exponentiation goes, and every step of
// a chain waits for the one before; so they are forced inline (a call would also pass the limbs
// through memory) and their carries are scheduled for a short dependency path, not few
// instructions.
#define FIELD_INLINE inline __attribute__((always_inline))

// Turns five 128-bit column sums into an element; 2^255 wraps to 19.
//
// The carries do not ripple through the columns one 128-bit add after another (a chain of ten
// dependent steps that every squaring of an exponentiation would wait for): all five leave their
// columns at once, and a second pass of the same shape, on 64-bit words, takes up what the first
// one added. The bounds that make this safe, for inputs with limbs below 2^52:
//   mul and square: r0 < 77 * 2^104, r1 < 59 * 2^104, r2 < 41 * 2^104, r3 < 23 * 2^104, all
//   < 2^111, and r4 < 5 * 2^104 < 2^107 (no column of 19s); mul_small: every r_i < 2^84.
//   First pass: c_i = r_i >> 51 < 2^60, 19 * c4 < 19 * 2^56 < 2^61, so l1..l4 < 2^51 + 2^60
//   and l0 < 2^51 + 2^61: all fit in 64 bits.
//   Second pass: l_i >> 51 < 2^11, 19 * (l4 >> 51) < 19 * 2^10 < 2^15, so every limb ends below
//   2^51 + 2^15, well inside the 2^52 that every function here accepts.
FIELD_INLINE Element carry_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    const uint64_t c0 = static_cast<uint64_t>(r0 >> 51), c1 = static_cast<uint64_t>(r1 >> 51),
                   c2 = static_cast<uint64_t>(r2 >> 51), c3 = static_cast<uint64_t>(r3 >> 51),
                   c4 = static_cast<uint64_t>(r4 >> 51);
    const uint64_t l0 = (static_cast<uint64_t>(r0) & kMask) + 19 * c4;
    const uint64_t l1 = (static_cast<uint64_t>(r1) & kMask) + c0;
    const uint64_t l2 = (static_cast<uint64_t>(r2) & kMask) + c1;
    const uint64_t l3 = (static_cast<uint64_t>(r3) & kMask) + c2;
    const uint64_t l4 = (static_cast<uint64_t>(r4) & kMask) + c3;
    Element out;
    out.limb[0] = (l0 & kMask) + 19 * (l4 >> 51);
    out.limb[1] = (l1 & kMask) + (l0 >> 51);
    out.limb[2] = (l2 & kMask) + (l1 >> 51);
    out.limb[3] = (l3 & kMask) + (l2 >> 51);
    out.limb[4] = (l4 & kMask) + (l3 >> 51);
    return out;
}

FIELD_INLINE Element mul_inline(const Element& a, const Element& b) {
    const uint64_t x0 = a.limb[0], x1 = a.limb[1], x2 = a.limb[2], x3 = a.limb[3], x4 = a.limb[4];
    const uint64_t y0 = b.limb[0], y1 = b.limb[1], y2 = b.limb[2], y3 = b.limb[3], y4 = b.limb[4];
    const uint64_t y1_19 = 19 * y1, y2_19 = 19 * y2, y3_19 = 19 * y3, y4_19 = 19 * y4;
    u128 r0 = (u128)x0 * y0 + (u128)x1 * y4_19 + (u128)x2 * y3_19 + (u128)x3 * y2_19 + (u128)x4 * y1_19;
    u128 r1 = (u128)x0 * y1 + (u128)x1 * y0 + (u128)x2 * y4_19 + (u128)x3 * y3_19 + (u128)x4 * y2_19;
    u128 r2 = (u128)x0 * y2 + (u128)x1 * y1 + (u128)x2 * y0 + (u128)x3 * y4_19 + (u128)x4 * y3_19;
    u128 r3 = (u128)x0 * y3 + (u128)x1 * y2 + (u128)x2 * y1 + (u128)x3 * y0 + (u128)x4 * y4_19;
    u128 r4 = (u128)x0 * y4 + (u128)x1 * y3 + (u128)x2 * y2 + (u128)x3 * y1 + (u128)x4 * y0;
    return carry_wide(r0, r1, r2, r3, r4);
}

FIELD_INLINE Element square_inline(const Element& a) {
    const uint64_t x0 = a.limb[0], x1 = a.limb[1], x2 = a.limb[2], x3 = a.limb[3], x4 = a.limb[4];
    const uint64_t d0 = 2 * x0, d1 = 2 * x1, d2 = 2 * x2;
    const uint64_t x3_19 = 19 * x3, x4_19 = 19 * x4, d3_19 = 2 * x3_19;
    u128 r0 = (u128)x0 * x0 + (u128)d1 * x4_19 + (u128)d2 * x3_19;
    u128 r1 = (u128)d0 * x1 + (u128)d2 * x4_19 + (u128)x3 * x3_19;
    u128 r2 = (u128)d0 * x2 + (u128)x1 * x1 + (u128)d3_19 * x4;
    u128 r3 = (u128)d0 * x3 + (u128)d1 * x2 + (u128)x4 * x4_19;
    u128 r4 = (u128)d0 * x4 + (u128)d1 * x3 + (u128)x2 * x2;
    return carry_wide(r0, r1, r2, r3, r4);
}

// Kept out of line so that the loop holds the five limbs in registers across iterations.
__attribute__((noinline)) Element square_n(Element a, int n) {
    for (int i = 0; i < n; i++) a = square_inline(a);
    return a;
}

// The shared start of every exponent we need: a^(2^250-1), plus a^11 on the side.
struct Chain {
    Element p250;
    Element p11;
};

Chain chain(const Element& a) {
    Element a2 = square_inline(a);
    Element a9 = mul_inline(square_n(a2, 2), a);
    Element a11 = mul_inline(a9, a2);
    Element e5 = mul_inline(square_inline(a11), a9);    // 2^5 - 1
    Element e10 = mul_inline(square_n(e5, 5), e5);      // 2^10 - 1
    Element e20 = mul_inline(square_n(e10, 10), e10);   // 2^20 - 1
    Element e40 = mul_inline(square_n(e20, 20), e20);   // 2^40 - 1
    Element e50 = mul_inline(square_n(e40, 10), e10);   // 2^50 - 1
    Element e100 = mul_inline(square_n(e50, 50), e50);  // 2^100 - 1
    Element e200 = mul_inline(square_n(e100, 100), e100);
    Element e250 = mul_inline(square_n(e200, 50), e50);
    return {e250, a11};
}

// a^((p-5)/8) = a^(2^252-3), the core of every square root.
Element pow_p58(const Element& a) { return mul(square_n(chain(a).p250, 2), a); }

}  // namespace

Element zero() { return Element{{0, 0, 0, 0, 0}}; }
Element one() { return Element{{1, 0, 0, 0, 0}}; }
Element from_u64(uint64_t v) { return carry(Element{{v, 0, 0, 0, 0}}); }

Element from_bytes(std::span<const uint8_t, 32> in) {
    uint64_t w[4];
    for (int i = 0; i < 4; i++) {
        w[i] = 0;
        for (int j = 7; j >= 0; j--) w[i] = (w[i] << 8) | in[8 * i + j];
    }
    Element out;
    out.limb[0] = w[0] & kMask;
    out.limb[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask;
    out.limb[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask;
    out.limb[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask;
    out.limb[4] = (w[3] >> 12) & kMask;
    return out;
}

Bytes to_bytes(const Element& a) {
    // Two carry passes leave a value below 2^255 with every limb under 2^51; what remains is at
    // most one subtraction of p, decided by whether adding 19 reaches 2^255.
    Element t = carry(carry(a));
    uint64_t q = (t.limb[0] + 19) >> 51;
    q = (t.limb[1] + q) >> 51;
    q = (t.limb[2] + q) >> 51;
    q = (t.limb[3] + q) >> 51;
    q = (t.limb[4] + q) >> 51;
    t.limb[0] += 19 * q;
    carry_up(t);  // what spills out is the 2^255 that stood for the subtracted p

    uint64_t w[4] = {
        t.limb[0] | (t.limb[1] << 51),
        (t.limb[1] >> 13) | (t.limb[2] << 38),
        (t.limb[2] >> 26) | (t.limb[3] << 25),
        (t.limb[3] >> 39) | (t.limb[4] << 12),
    };
    Bytes out;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 8; j++) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
    return out;
}

Element add(const Element& a, const Element& b) {
    Element out;
    for (int i = 0; i < 5; i++) out.limb[i] = a.limb[i] + b.limb[i];
    return carry(out);
}

Element sub(const Element& a, const Element& b) {
    // Adding 4p first keeps every limb non-negative for any b with limbs below 2^53.
    constexpr uint64_t kFourP0 = (uint64_t{1} << 53) - 76;
    constexpr uint64_t kFourPi = (uint64_t{1} << 53) - 4;
    Element out;
    out.limb[0] = a.limb[0] + kFourP0 - b.limb[0];
    for (int i = 1; i < 5; i++) out.limb[i] = a.limb[i] + kFourPi - b.limb[i];
    return carry(out);
}

Element neg(const Element& a) { return sub(zero(), a); }

Element mul(const Element& a, const Element& b) { return mul_inline(a, b); }

Element square(const Element& a) { return square_inline(a); }

Element mul_small(const Element& a, uint32_t k) {
    return carry_wide((u128)a.limb[0] * k, (u128)a.limb[1] * k, (u128)a.limb[2] * k, (u128)a.limb[3] * k,
                      (u128)a.limb[4] * k);
}

Element invert(const Element& a) {
    Chain c = chain(a);
    return mul(square_n(c.p250, 5), c.p11);  // 2^255 - 21 = p - 2
}

Element legendre(const Element& a) {
    // (p-1)/2 = 4 * (p-5)/8 + 2
    return mul(square_n(pow_p58(a), 2), square(a));
}

bool is_square(const Element& a) {
    Element l = legendre(a);
    return either(equal(l, one()), is_zero(l));
}

Element invert_and_legendre(const Element& a, Element& chi) {
    // With t = a^((p-5)/8): t^4 a = a^((p-3)/2), one more factor a gives a^((p-1)/2), and the
    // product of the two is a^(p-2). These are identities of exponents, true for every a,
    // squares, non-squares and 0 alike, so no case needs repairing.
    Element t = pow_p58(a);
    Element t4a = mul(square_n(t, 2), a);
    chi = mul(t4a, a);
    return mul(t4a, chi);
}

bool sqrt_ratio(const Element& u, const Element& v, Element& root) {
    // r = u v^3 (u v^7)^((p-5)/8) satisfies v r^2 = ±u or ±u·sqrt(-1); only the first two mean
    // that u/v is a square, and -u is repaired by a factor sqrt(-1).
    Element v3 = mul(square(v), v);
    Element v7 = mul(square(v3), v);
    Element r = mul(mul(u, v3), pow_p58(mul(u, v7)));
    Element check = mul(v, square(r));
    bool direct = equal(check, u);
    bool flipped = equal(check, neg(u));
    root = select(r, mul(r, sqrt_minus_one()), flipped);
    return either(direct, flipped);
}

bool sqrt_ratio_and_invert(const Element& u, const Element& v, const Element& m, Element& root, Element& inv_m) {
    // One inverse square root I = 1/sqrt(u v m^2) gives both: (u I m)^2 = u/v, and
    // I^2 u v m = 1/m. sqrt_ratio(1, x) succeeds exactly when x is a non-zero square and then
    // guarantees x I^2 = 1 exactly, whichever of its direct or sqrt(-1)-repaired roots it took,
    // so nothing here depends on which. Zeros are swapped out of x so that it is never 0 when the
    // answer must be true:
    //   u = 0: uv is replaced by 1, x = m'^2 is a square, result true, root u I m' = 0, and
    //          I^2 m' = 1/m' (as sqrt_ratio says: 0/v has the root 0 even for v = 0);
    //   m = 0: m' = 1 leaves x = uv, whose squareness is that of u/v when v != 0; inv_m is
    //          forced to 0;
    //   u != 0, v = 0: x = 0, sqrt_ratio(1, 0) is false, as sqrt_ratio(u, 0) is;
    //   u, v != 0: chi(x) = chi(uv) = chi(u/v), so the result is sqrt_ratio(u, v)'s.
    // In every true case `root` squares to u/v and inv_m = 1/m, with 0 for m = 0.
    const bool u_zero = is_zero(u), m_zero = is_zero(m);
    const Element uv = select(mul(u, v), one(), u_zero);
    const Element m1 = select(m, one(), m_zero);
    const Element uvm = mul(uv, m1);
    Element inv_sqrt;
    const bool ok = sqrt_ratio(one(), mul(uvm, m1), inv_sqrt);
    root = mul(mul(u, inv_sqrt), m1);
    inv_m = select(mul(square(inv_sqrt), uvm), zero(), m_zero);
    return either(ok, u_zero);
}

Element select(const Element& a, const Element& b, bool c) {
    uint64_t m = mask_of(c);
    Element out;
    for (int i = 0; i < 5; i++) out.limb[i] = a.limb[i] ^ (m & (a.limb[i] ^ b.limb[i]));
    return out;
}

void swap(Element& a, Element& b, bool c) {
    uint64_t m = mask_of(c);
    for (int i = 0; i < 5; i++) {
        uint64_t t = m & (a.limb[i] ^ b.limb[i]);
        a.limb[i] ^= t;
        b.limb[i] ^= t;
    }
}

bool equal(const Element& a, const Element& b) {
    Bytes x = to_bytes(a), y = to_bytes(b);
    uint32_t diff = 0;
    for (size_t i = 0; i < x.size(); i++) diff |= static_cast<uint32_t>(x[i] ^ y[i]);
    return ((diff - 1) >> 31) & 1;
}

bool is_zero(const Element& a) {
    Bytes x = to_bytes(a);
    uint32_t bits = 0;
    for (uint8_t b : x) bits |= b;
    return ((bits - 1) >> 31) & 1;
}

bool is_odd(const Element& a) { return to_bytes(a)[0] & 1; }

// Doubling a value above (p-1)/2 wraps past p and so turns odd; below it, 2a stays even.
bool is_high(const Element& a) { return is_odd(add(a, a)); }

Element abs(const Element& a) { return select(a, neg(a), is_high(a)); }

const Element& sqrt_minus_one() {
    // 2 is not a square, so 2^((p-1)/4) squares to 2^((p-1)/2) = -1; (p-1)/4 = 2 * (p-5)/8 + 1.
    static const Element kValue = [] {
        Element two = from_u64(2);
        return mul(square(pow_p58(two)), two);
    }();
    return kValue;
}

}  // namespace obfs4::field
