// Session keys: every key agrees with a server that decodes the representative, and the keys we
// emit carry every low-order component and unbiased bits, which is what keeps the representative
// indistinguishable from random bytes.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "obfs4/elligator/elligator.h"
#include "oracle.h"

namespace {

using oracle::Bytes;

class SessionKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        // The eight points of order dividing 8 on edwards25519, as encoded points.
        const char* hexes[8] = {
            "0100000000000000000000000000000000000000000000000000000000000000",  // order 1
            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
            "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
            "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
        };
        for (int k = 0; k < 8; k++) {
            low_order_[k] = oracle::from_hex(hexes[k]);
            // Guard the table itself: [8]T is the identity.
            Bytes t = low_order_[k];
            for (int i = 0; i < 3; i++) ASSERT_EQ(crypto_core_ed25519_add(t.data(), t.data(), t.data()), 0);
            ASSERT_EQ(t, low_order_[0]) << k;
        }
    }

    // Which low-order point T gives public == u(clean + T), where clean = [clamp(priv)]B is what
    // plain X25519 would publish. Knowing the clean point fixes the sign, so all 8 are told apart.
    int low_order_component(const obfs4::SessionKey& key) const {
        Bytes clean;
        EXPECT_EQ(crypto_scalarmult_ed25519_base(clean.data(), key.private_key.data()), 0);
        int found = -1;
        for (int k = 0; k < 8; k++) {
            Bytes sum;
            EXPECT_EQ(crypto_core_ed25519_add(sum.data(), clean.data(), low_order_[k].data()), 0);
            if (curve_.u_of_edwards(sum) == key.public_key) {
                EXPECT_EQ(found, -1) << "two components match";
                found = k;
            }
        }
        return found;
    }

    // X25519 on both sides: the client with its private key, the server with the public key it
    // recovers from the representative.
    static void expect_agreement(const obfs4::SessionKey& key) {
        Bytes server_priv, server_pub, client_shared, server_shared;
        randombytes_buf(server_priv.data(), server_priv.size());
        ASSERT_EQ(crypto_scalarmult_base(server_pub.data(), server_priv.data()), 0);
        const Bytes decoded = obfs4::representative_to_public(key.representative);
        ASSERT_EQ(decoded, key.public_key);
        ASSERT_EQ(crypto_scalarmult(client_shared.data(), key.private_key.data(), server_pub.data()), 0);
        ASSERT_EQ(crypto_scalarmult(server_shared.data(), server_priv.data(), decoded.data()), 0);
        ASSERT_EQ(client_shared, server_shared);
    }

    static void expect_binomial(int count, int n, double p, double sigmas, const std::string& what) {
        const double mean = n * p, sd = std::sqrt(n * p * (1 - p));
        EXPECT_NEAR(count, mean, sigmas * sd) << what;
    }

    Bytes low_order_[8];
    oracle::ModP f_;
    oracle::Curve curve_{f_};
};

TEST_F(SessionKeyTest, KeysAgreeWithServerAndLookUniform) {
    constexpr int kKeys = 4000;
    int component[8] = {};
    int bit_set[256] = {};
    int took_w = 0;
    for (int i = 0; i < kKeys; i++) {
        const obfs4::SessionKey key = obfs4::generate_session_key();
        SCOPED_TRACE(::testing::PrintToString(key.private_key));
        expect_agreement(key);
        if (HasFatalFailure()) return;
        const int k = low_order_component(key);
        ASSERT_GE(k, 0) << "public key is not clean point + low-order point";
        component[k]++;
        for (int b = 0; b < 256; b++) bit_set[b] += (key.representative[b / 8] >> (b % 8)) & 1;
        // Which of the decoder's two candidates the representative uses; a generator stuck on
        // one branch would make this a distinguisher.
        Bytes r = key.representative;
        r[31] &= 0x3f;
        took_w += f_.legendre(curve_.g(curve_.w_of(r))) == 1;
    }
    for (int k = 0; k < 8; k++) expect_binomial(component[k], kKeys, 1.0 / 8, 5, "component " + std::to_string(k));
    expect_binomial(bit_set[254], kKeys, 0.5, 5, "bit 254");
    expect_binomial(bit_set[255], kKeys, 0.5, 5, "bit 255");
    for (int b = 0; b < 254; b++) expect_binomial(bit_set[b], kKeys, 0.5, 6, "bit " + std::to_string(b));
    expect_binomial(took_w, kKeys, 0.5, 5, "decoder branch");
}

// The index the generator reports names one fixed point of the independent table above, a
// different one for each index.
TEST_F(SessionKeyTest, ReportedLowOrderIndexIsTheAddedPoint) {
    const obfs4::RandomFill fill = [](std::span<uint8_t> out) { randombytes_buf(out.data(), out.size()); };
    std::map<int, int> index_to_component;
    for (int i = 0; i < 500; i++) {
        int index = -1;
        const obfs4::SessionKey key = obfs4::generate_session_key(fill, &index);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 8);
        const int k = low_order_component(key);
        ASSERT_GE(k, 0);
        auto [it, fresh] = index_to_component.emplace(index, k);
        ASSERT_EQ(it->second, k) << "index " << index;
    }
    ASSERT_EQ(index_to_component.size(), 8u);
    std::set<int> components;
    for (auto [index, k] : index_to_component) components.insert(k);
    EXPECT_EQ(components.size(), 8u);
}

// A seeded source gives the same keys again, and those keys are as good as any.
TEST_F(SessionKeyTest, SeededSourceReplays) {
    auto seeded = [](uint8_t tag) {
        return [tag, counter = uint64_t{0}](std::span<uint8_t> out) mutable {
            uint8_t seed[randombytes_SEEDBYTES] = {tag};
            std::memcpy(seed + 1, &counter, sizeof counter);
            counter++;
            randombytes_buf_deterministic(out.data(), out.size(), seed);
        };
    };
    obfs4::RandomFill a = seeded(1), b = seeded(1), c = seeded(2);
    for (int i = 0; i < 20; i++) {
        const obfs4::SessionKey ka = obfs4::generate_session_key(a);
        const obfs4::SessionKey kb = obfs4::generate_session_key(b);
        const obfs4::SessionKey kc = obfs4::generate_session_key(c);
        EXPECT_EQ(ka.private_key, kb.private_key);
        EXPECT_EQ(ka.public_key, kb.public_key);
        EXPECT_EQ(ka.representative, kb.representative);
        EXPECT_NE(ka.private_key, kc.private_key);
        expect_agreement(ka);
        expect_agreement(kc);
    }
}

TEST(SessionKeyDeathTest, BrokenSourceAbortsInsteadOfSpinning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const obfs4::RandomFill zeros = [](std::span<uint8_t> out) { std::memset(out.data(), 0, out.size()); };
    EXPECT_DEATH(obfs4::generate_session_key(zeros), "random source is broken");
}

}  // namespace
