// GF(2^255-19) against OpenSSL's BIGNUM on edge values and a few thousand random ones.
#include "obfs4/elligator/field.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

using obfs4::field::Element;
using oracle::Bytes;
namespace fe = obfs4::field;

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 31; i >= 0; i--) s += {d[b[i] >> 4], d[b[i] & 15]};  // big-endian reads easier
    return s;
}

Bytes pow2(int k) {
    Bytes b{};
    b[k / 8] = static_cast<uint8_t>(1 << (k % 8));
    return b;
}

Bytes minus_one(Bytes b) {  // b - 1 for b > 0, plain integer
    for (auto& x : b)
        if (x-- != 0) break;
    return b;
}

class FieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        // Edge values in every encoding the decoder may meet: canonical ends, the non-canonical
        // range [p, 2^255), bit 255 set, and limb boundaries where carries start.
        Bytes all_ff;
        all_ff.fill(0xff);
        edges_ = {
            f_.small(0),
            f_.small(1),
            f_.small(2),
            f_.small(19),
            f_.small(121666),
            f_.p_plus(-1),
            f_.p(),
            f_.p_plus(1),
            f_.p_plus(18) /* 2^255-1 */,
            f_.p_plus(-2),
            half(),
            f_.add(half(), f_.small(1)),
            minus_one(pow2(51)),
            pow2(51),
            pow2(102),
            minus_one(pow2(204)),
            pow2(254),
            all_ff /* 2^256-1: bit 255 dropped gives 2^255-1 */,
            pow2(255) /* reads as 0 */,
            set_top(f_.p()),
            set_top(f_.small(1)),
        };
    }

    Bytes half() const {  // (p-1)/2
        Bytes h = f_.p_plus(-1);
        uint8_t carry = 0;
        for (int i = 31; i >= 0; i--) {
            uint8_t next = h[i] & 1;
            h[i] = static_cast<uint8_t>((h[i] >> 1) | (carry << 7));
            carry = next;
        }
        return h;
    }
    static Bytes set_top(Bytes b) {
        b[31] |= 0x80;
        return b;
    }

    Bytes random() const {
        Bytes b;
        randombytes_buf(b.data(), b.size());
        // A quarter of the draws land in [p, 2^255) or carry bit 255, where reduction matters.
        switch (b[0] & 7) {
            case 0: b = f_.p_plus(b[1] % 19); break;
            case 1: b[31] |= 0x80; break;
            default: break;
        }
        return b;
    }

    // Value as the field sees it: bit 255 dropped, reduced.
    Bytes val(const Bytes& raw) const { return f_.reduce(raw); }

    oracle::ModP f_;
    std::vector<Bytes> edges_;
};

TEST_F(FieldTest, UnaryOperations) {
    std::vector<Bytes> inputs = edges_;
    for (int i = 0; i < 3000; i++) inputs.push_back(random());
    const Bytes minus1 = f_.p_plus(-1);
    for (const Bytes& raw : inputs) {
        SCOPED_TRACE(hex(raw));
        const Bytes a = val(raw);
        const Element x = fe::from_bytes(raw);
        ASSERT_EQ(fe::to_bytes(x), a);
        EXPECT_EQ(fe::to_bytes(fe::neg(x)), f_.neg(a));
        EXPECT_EQ(fe::to_bytes(fe::square(x)), f_.mul(a, a));
        EXPECT_EQ(fe::to_bytes(fe::invert(x)), f_.inv(a));
        for (uint32_t k : {0u, 1u, 19u, 121666u, 486662u, 0xffffffffu})
            EXPECT_EQ(fe::to_bytes(fe::mul_small(x, k)), f_.mul(a, f_.small(k))) << k;

        const int chi = f_.legendre(a);
        const Bytes want_legendre = chi == 0 ? f_.small(0) : chi == 1 ? f_.small(1) : minus1;
        EXPECT_EQ(fe::to_bytes(fe::legendre(x)), want_legendre);
        Element symbol;
        EXPECT_EQ(fe::to_bytes(fe::invert_and_legendre(x, symbol)), f_.inv(a));
        EXPECT_EQ(fe::to_bytes(symbol), want_legendre);
        EXPECT_EQ(fe::is_square(x), chi >= 0);
        Element root;
        ASSERT_EQ(fe::sqrt_ratio(x, fe::one(), root), chi >= 0);
        if (chi >= 0) {
            EXPECT_EQ(f_.mul(fe::to_bytes(root), fe::to_bytes(root)), a);
        }

        EXPECT_EQ(fe::is_zero(x), a == f_.small(0));
        EXPECT_EQ(fe::is_odd(x), (a[0] & 1) == 1);
        EXPECT_EQ(fe::is_high(x), f_.above_half(a));
        EXPECT_EQ(fe::to_bytes(fe::abs(x)), f_.above_half(a) ? f_.neg(a) : a);
    }
}

TEST_F(FieldTest, BinaryOperations) {
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (const Bytes& a : edges_)
        for (const Bytes& b : edges_) pairs.emplace_back(a, b);
    for (int i = 0; i < 3000; i++) pairs.emplace_back(random(), random());
    for (const auto& [ra, rb] : pairs) {
        SCOPED_TRACE(hex(ra) + " " + hex(rb));
        const Bytes a = val(ra), b = val(rb);
        const Element x = fe::from_bytes(ra), y = fe::from_bytes(rb);
        EXPECT_EQ(fe::to_bytes(fe::add(x, y)), f_.add(a, b));
        EXPECT_EQ(fe::to_bytes(fe::sub(x, y)), f_.sub(a, b));
        EXPECT_EQ(fe::to_bytes(fe::mul(x, y)), f_.mul(a, b));
        EXPECT_EQ(fe::equal(x, y), a == b);

        // sqrt(a/b): a square ratio exactly when b != 0 and a/b is a square, or a = 0.
        const bool zero_a = a == f_.small(0), zero_b = b == f_.small(0);
        const bool want = zero_a || (!zero_b && f_.legendre(f_.mul(a, b)) == 1);
        Element root;
        ASSERT_EQ(fe::sqrt_ratio(x, y, root), want);
        if (want) {
            EXPECT_EQ(f_.mul(b, f_.mul(fe::to_bytes(root), fe::to_bytes(root))), a);
        }

        Element s = x, t = y;
        fe::swap(s, t, true);
        EXPECT_EQ(fe::to_bytes(s), b);
        EXPECT_EQ(fe::to_bytes(t), a);
        fe::swap(s, t, false);
        EXPECT_EQ(fe::to_bytes(s), b);
        EXPECT_EQ(fe::to_bytes(fe::select(x, y, false)), a);
        EXPECT_EQ(fe::to_bytes(fe::select(x, y, true)), b);
    }
}

// sqrt(u/v) and 1/m from one inverse square root of u v m^2, with every placement of zeros and
// inputs where that inverse square root takes each of its paths: u v m^2 a non-square, a square
// whose first candidate root is right, and one where it is off by a factor sqrt(-1).
TEST_F(FieldTest, SqrtRatioAndInvert) {
    const Bytes zero = f_.small(0), minus1 = f_.p_plus(-1);
    std::vector<std::array<Bytes, 3>> cases;
    const Bytes somes[] = {f_.small(1), f_.small(2), f_.p_plus(-1), f_.p_plus(3) /* 3, non-canonical */};
    for (const Bytes& u : {zero, somes[0], somes[1]})
        for (const Bytes& v : {zero, somes[2], somes[1]})
            for (const Bytes& m : {zero, f_.p() /* 0, non-canonical */, somes[3], somes[1]}) cases.push_back({u, v, m});
    for (int i = 0; i < 3000; i++) cases.push_back({random(), random(), random()});
    int paths[3] = {};  // non-square, direct, repaired by sqrt(-1)
    for (const auto& [ru, rv, rm] : cases) {
        SCOPED_TRACE(hex(ru) + " " + hex(rv) + " " + hex(rm));
        const Bytes u = val(ru), v = val(rv), m = val(rm);
        const bool want = u == zero || (v != zero && f_.legendre(f_.mul(u, v)) == 1);
        Element root, inv_m;
        ASSERT_EQ(fe::sqrt_ratio_and_invert(fe::from_bytes(ru), fe::from_bytes(rv), fe::from_bytes(rm), root, inv_m),
                  want);
        if (want) {
            EXPECT_EQ(f_.mul(v, f_.mul(fe::to_bytes(root), fe::to_bytes(root))), u);
            EXPECT_EQ(fe::to_bytes(inv_m), f_.inv(m));
        }
        const Bytes q = f_.quartic(f_.mul(f_.mul(u, v), f_.mul(m, m)));
        paths[q == f_.small(1) ? 1 : q == minus1 ? 2 : 0]++;
    }
    for (int n : paths) EXPECT_GT(n, 500);
}

// Results are fed straight into the next operation, never re-encoded, so a limb left too large
// by one operation shows up as a wrong product several steps later.
TEST_F(FieldTest, LongChainsWithoutReencoding) {
    std::vector<Bytes> starts = {f_.p_plus(-1), f_.p_plus(18), pow2(255 - 51), minus_one(pow2(51))};
    for (int i = 0; i < 20; i++) starts.push_back(random());
    for (const Bytes& raw : starts) {
        SCOPED_TRACE(hex(raw));
        Element x = fe::from_bytes(raw), k = fe::from_bytes(f_.p_plus(-2));
        Bytes a = val(raw), kb = val(f_.p_plus(-2));
        for (int step = 0; step < 200; step++) {
            // x <- (x + k)(x - k)^2 * 486662 - x, k <- k^2 - x
            Element d = fe::sub(x, k);
            Element nx = fe::sub(fe::mul_small(fe::mul(fe::add(x, k), fe::square(d)), 486662), x);
            Element nk = fe::sub(fe::square(k), x);
            Bytes db = f_.sub(a, kb);
            Bytes na = f_.sub(f_.mul(f_.mul(f_.mul(f_.add(a, kb), db), db), f_.small(486662)), a);
            Bytes nkb = f_.sub(f_.mul(kb, kb), a);
            x = fe::neg(nx);
            k = nk;
            a = f_.neg(na);
            kb = nkb;
            ASSERT_EQ(fe::to_bytes(x), a) << "step " << step;
            ASSERT_EQ(fe::to_bytes(k), kb) << "step " << step;
        }
    }
}

TEST_F(FieldTest, SqrtOfMinusOne) {
    const Bytes i = fe::to_bytes(fe::sqrt_minus_one());
    EXPECT_EQ(f_.mul(i, i), f_.p_plus(-1));
}

}  // namespace
