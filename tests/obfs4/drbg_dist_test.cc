#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "obfs4/drbg.h"
#include "obfs4/probdist.h"

namespace {

obfs4::DrbgSeed counting_seed(int base) {
    obfs4::DrbgSeed s;
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(base + static_cast<int>(i));
    return s;
}

// Block n is SipHash over the IV and all earlier blocks: checked against
// libsodium's one-shot SipHash on the growing message, far enough that an
// incremental state that drifts (a reset, a wrong length byte) shows.
TEST(HashDrbg, BlocksAreSipHashOfEverythingSoFar) {
    for (int base : {0, 0x80}) {
        auto seed = counting_seed(base);
        obfs4::HashDrbg drbg(seed);
        std::vector<uint8_t> message(seed.begin() + 16, seed.end());
        for (int n = 0; n < 300; n++) {
            uint8_t want[crypto_shorthash_siphash24_BYTES];
            crypto_shorthash_siphash24(want, message.data(), message.size(), seed.data());
            auto got = drbg.next_block();
            ASSERT_EQ(0, std::memcmp(got.data(), want, 8)) << "block " << n << " seed base " << base;
            message.insert(message.end(), got.begin(), got.end());
        }
    }
}

TEST(HashDrbg, Int63IsTheBlockBigEndianWithoutTopBit) {
    auto seed = counting_seed(7);
    obfs4::HashDrbg a(seed), b(seed);
    for (int i = 0; i < 50; i++) {
        auto block = a.next_block();
        uint64_t v = 0;
        for (uint8_t x : block) v = v << 8 | x;
        EXPECT_EQ(b.int63(), static_cast<int64_t>(v & 0x7fffffffffffffffULL));
    }
}

// Tables that Go's math/rand builds from the same generator output (Perm,
// Intn, Float64 over a Source that replays our Int63 stream), recorded once.
struct Golden {
    int seed_base;
    int max;
    size_t count;
    std::vector<int> first_values;
    std::vector<double> first_weights;
};

TEST(WeightedDist, TableMatchesGoBuiltFromTheSameSeed) {
    const Golden cases[] = {
        {0,
         1448,
         13,
         {1090, 1347, 1007, 551, 1021, 517, 1065, 1321, 251, 102, 143, 1024, 134},
         {0.24016925758129232, 0.11160154084027242, 0.40531225914374686, 0.22396592594255443, 0.40804977766304795,
          0.34942447115389191, 0.60563763682069138, 0.41464799057499657, 0.30582909621712806, 0.9105745391118143,
          0.069689988240680845, 0.33587964137519488, 0.44854266600397102}},
        {100,
         100,
         70,
         {40, 80, 25, 51, 26, 70, 76, 94, 96, 77},
         {0.086249617445115501, 0.75790067406492978, 0.18998787378868129, 0.7579696081041003}},
    };
    for (const auto& c : cases) {
        obfs4::WeightedDist d(0, c.max, counting_seed(c.seed_base));
        ASSERT_EQ(d.values().size(), c.count) << "seed base " << c.seed_base;
        for (size_t i = 0; i < c.first_values.size(); i++) EXPECT_EQ(d.values()[i], c.first_values[i]) << i;
        for (size_t i = 0; i < c.first_weights.size(); i++) EXPECT_EQ(d.weights()[i], c.first_weights[i]) << i;
    }
}

// The alias table must give every value exactly its share of the weights,
// whatever the seed; a slip in the Vose bookkeeping shifts mass silently.
TEST(WeightedDist, AliasTableCarriesTheWeights) {
    for (int base = 0; base < 40; base++) {
        obfs4::WeightedDist d(0, 1448, counting_seed(base * 3));
        size_t n = d.values().size();
        double sum = 0;
        for (double w : d.weights()) sum += w;
        std::vector<double> mass(n, 0.0);
        for (size_t i = 0; i < n; i++) {
            mass[i] += d.prob()[i] / static_cast<double>(n);
            if (d.prob()[i] < 1.0)
                mass[static_cast<size_t>(d.alias()[i])] += (1.0 - d.prob()[i]) / static_cast<double>(n);
        }
        for (size_t i = 0; i < n; i++)
            EXPECT_NEAR(mass[i], d.weights()[i] / sum, 1e-9) << "seed " << base << " i " << i;
    }
}

TEST(WeightedDist, SamplesStayInTheTable) {
    obfs4::WeightedDist d(0, 1448, counting_seed(0));
    std::map<int, int> seen;
    for (int i = 0; i < 20000; i++) seen[d.sample()]++;
    for (auto [v, count] : seen) {
        (void)count;
        EXPECT_NE(std::find(d.values().begin(), d.values().end(), v), d.values().end()) << v;
    }
    // All 13 values come up over 20000 draws (the smallest weight is ~1.6%).
    EXPECT_EQ(seen.size(), d.values().size());
}

}  // namespace
