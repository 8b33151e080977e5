// The Elligator 2 map both ways, checked against libsodium's own Elligator 2 and against the
// curve's definition computed with BIGNUM.
#include "obfs4/elligator/elligator.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "oracle.h"

namespace {

using oracle::Bytes;

class ElligatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    static Bytes random_bytes() {
        Bytes b;
        randombytes_buf(b.data(), b.size());
        return b;
    }
    static Bytes low254(Bytes b) {
        b[31] &= 0x3f;
        return b;
    }

    oracle::ModP f_;
    oracle::Curve curve_{f_};
};

// libsodium's crypto_core_ed25519_from_uniform runs the same Elligator 2 map (non-square 2) and
// then multiplies the point by the cofactor 8, so u([8]P) has to agree with ours doubled thrice.
TEST_F(ElligatorTest, DecodeAgreesWithLibsodium) {
    std::vector<Bytes> reprs = {
        f_.small(0),
        f_.small(1),
        f_.small(2),
        f_.p_plus(-1) /* >= 2^254: top bits masked */,
        oracle::from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff3f"),
        oracle::from_hex("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff3f"),
    };
    for (int i = 0; i < 2000; i++) reprs.push_back(random_bytes());
    for (const Bytes& r : reprs) {
        SCOPED_TRACE(::testing::PrintToString(r));
        const Bytes u = obfs4::representative_to_public(r);
        EXPECT_EQ(u, f_.reduce(u, false)) << "not canonical";
        EXPECT_EQ(obfs4::representative_to_public(low254(r)), u) << "top bits not ignored";

        Bytes lifted;
        const Bytes masked = low254(r);
        ASSERT_EQ(crypto_core_ed25519_from_uniform(lifted.data(), masked.data()), 0);
        EXPECT_EQ(curve_.dbl(curve_.dbl(curve_.dbl(u))), curve_.u_of_edwards(lifted));
    }
}

// From u back to r: both branches succeed on every image point, one of them gives back ±r (the
// one matching which of w and -w-A the decoder took), both decode to u, and the high bits land
// where asked.
TEST_F(ElligatorTest, InverseMapRoundTrip) {
    for (int i = 0; i < 2000; i++) {
        const Bytes r = low254(random_bytes());
        const Bytes u = obfs4::representative_to_public(r);
        const bool took_w = f_.legendre(curve_.g(curve_.w_of(r))) == 1;
        const Bytes small_r = f_.above_half(r) ? f_.neg(r) : r;
        SCOPED_TRACE(::testing::PrintToString(r));

        Bytes got[2];
        for (int second = 0; second < 2; second++) {
            const uint8_t high = static_cast<uint8_t>((i + second) & 3);
            ASSERT_TRUE(obfs4::public_to_representative(u, second, high, got[second]));
            EXPECT_EQ(got[second][31] >> 6, high);
            const Bytes low = low254(got[second]);
            EXPECT_FALSE(f_.above_half(low));
            EXPECT_EQ(obfs4::representative_to_public(got[second]), u);
        }
        EXPECT_EQ(low254(got[took_w ? 1 : 0]), small_r);
        EXPECT_NE(low254(got[0]), low254(got[1]));
    }
}

// A u has a representative exactly when it is on the curve (not the twist) and -2u(u+A) is a
// square. Encodings >= p or with bit 255 set behave as their residue.
TEST_F(ElligatorTest, RepresentableExactlyOnTheImage) {
    const Bytes minus_a = f_.neg(curve_.a());
    Bytes with_bit255 = f_.small(9);
    with_bit255[31] |= 0x80;
    std::vector<Bytes> us = {
        f_.small(0),   f_.small(1),    f_.small(9) /* base point */, f_.p_plus(-1),
        minus_a,       f_.p() /* 0 */, f_.p_plus(1) /* 1 */,         f_.p_plus(9),
        f_.p_plus(18), with_bit255,
    };
    for (int i = 0; i < 2000; i++) us.push_back(random_bytes());
    int representable = 0;
    for (const Bytes& raw : us) {
        SCOPED_TRACE(::testing::PrintToString(raw));
        const Bytes u = f_.reduce(raw);
        Bytes repr{}, repr_canonical{};
        const bool ok = obfs4::public_to_representative(raw, false, 0, repr);
        const bool ok_canonical = obfs4::public_to_representative(u, false, 0, repr_canonical);
        ASSERT_EQ(ok, ok_canonical);
        if (ok) {
            representable++;
            EXPECT_EQ(repr, repr_canonical);
            EXPECT_EQ(obfs4::representative_to_public(repr), u);
        }
        if (u == f_.small(0) || u == minus_a) continue;  // -2u(u+A) = 0: only the round trip decides
        const Bytes two_u_ua = f_.mul(f_.mul(f_.small(2), u), f_.add(u, curve_.a()));
        const bool want = f_.legendre(curve_.g(u)) == 1 && f_.legendre(f_.neg(two_u_ua)) == 1;
        EXPECT_EQ(ok, want);
    }
    // Half of all u are on the curve and half of those have a representative.
    EXPECT_GT(representable, 400);
    EXPECT_LT(representable, 620);
}

}  // namespace
