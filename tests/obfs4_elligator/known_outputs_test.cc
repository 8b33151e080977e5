// Every output byte of the key generator and of both directions of the map, replayed from fixed
// random sources and compared, as a SHA-256 over all of them, with what an earlier, plainer build
// of this code produced. The other tests check that the outputs are right; this one checks that
// they are the same: which branch a tweak picks, how the spare top bits are filled, which
// low-order point an index adds. A change to any of those would still give valid keys, but keys
// that differ from the ones a given random stream gave before.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "obfs4/elligator/elligator.h"
#include "oracle.h"

namespace {

using oracle::Bytes;

class Digest {
public:
    Digest() { crypto_hash_sha256_init(&state_); }
    void add(const uint8_t* data, size_t n) { crypto_hash_sha256_update(&state_, data, n); }
    void add(const Bytes& b) { add(b.data(), b.size()); }
    void add_byte(uint8_t v) { add(&v, 1); }
    std::string hex() {
        uint8_t out[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&state_, out);
        static const char* d = "0123456789abcdef";
        std::string s;
        for (uint8_t b : out) s += {d[b >> 4], d[b & 15]};
        return s;
    }

private:
    crypto_hash_sha256_state state_;
};

// A stream of bytes that depends only on (tag, position in the stream of calls).
obfs4::RandomFill seeded(uint8_t tag) {
    return [tag, counter = uint64_t{0}](std::span<uint8_t> out) mutable {
        uint8_t seed[randombytes_SEEDBYTES] = {tag};
        std::memcpy(seed + 1, &counter, sizeof counter);
        counter++;
        randombytes_buf_deterministic(out.data(), out.size(), seed);
    };
}

class KnownOutputsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    // Random 32-byte strings (their top bits are set in three draws of four) after the values
    // where reduction and masking matter.
    std::vector<Bytes> inputs(uint8_t tag, int count) const {
        Bytes all_ff;
        all_ff.fill(0xff);
        std::vector<Bytes> out = {f_.small(0),  f_.small(1),   f_.small(2), f_.p_plus(-1),     f_.p(),
                                  f_.p_plus(1), f_.p_plus(18), all_ff,      f_.neg(curve_.a())};
        for (Bytes b : std::vector<Bytes>(out)) {
            b[31] |= 0xc0;
            out.push_back(b);
        }
        obfs4::RandomFill fill = seeded(tag);
        for (int i = 0; i < count; i++) {
            Bytes b;
            fill(b);
            out.push_back(b);
        }
        return out;
    }

    oracle::ModP f_;
    oracle::Curve curve_{f_};
};

TEST_F(KnownOutputsTest, SessionKeys) {
    obfs4::RandomFill fill = seeded(7);
    Digest digest;
    for (int i = 0; i < 2000; i++) {
        int torsion = -1;
        const obfs4::SessionKey key = obfs4::generate_session_key(fill, &torsion);
        digest.add(key.private_key);
        digest.add(key.public_key);
        digest.add(key.representative);
        digest.add_byte(static_cast<uint8_t>(torsion));
    }
    EXPECT_EQ(digest.hex(), "37d31606fca059a94837192a581a62e3970eab3ae152f79ae6e543c0f3180ac0");
}

// Both of the decoder's candidates are taken (half the inputs each); the counts guard that the
// input set keeps exercising both.
TEST_F(KnownOutputsTest, RepresentativeToPublic) {
    Digest digest;
    int took_w = 0;
    const std::vector<Bytes> reprs = inputs(8, 4000);
    for (const Bytes& r : reprs) {
        const Bytes u = obfs4::representative_to_public(r);
        digest.add(u);
        Bytes low = r;
        low[31] &= 0x3f;
        took_w += f_.legendre(curve_.g(curve_.w_of(low))) == 1;
    }
    EXPECT_EQ(digest.hex(), "4beee792244cf88e4a2f4f9635067220bf7efcb343bbc383f72af33125c4f5fc");
    EXPECT_GT(took_w, 1800);
    EXPECT_LT(took_w, static_cast<int>(reprs.size()) - 1800);
}

TEST_F(KnownOutputsTest, PublicToRepresentative) {
    Digest digest;
    int representable = 0;
    for (const Bytes& u : inputs(9, 2000)) {
        for (int second = 0; second < 2; second++) {
            Bytes repr{};
            const bool ok = obfs4::public_to_representative(u, second, static_cast<uint8_t>(u[0] & 3), repr);
            representable += ok;
            digest.add_byte(ok);
            digest.add(repr);
        }
    }
    EXPECT_EQ(digest.hex(), "acb39df46bd785136496d9c94d89c02bca20fd821203d8738c8ddd373275bee5");
    EXPECT_GT(representable, 800);
}

}  // namespace
