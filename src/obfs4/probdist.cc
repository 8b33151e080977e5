/*
 * Builds a table of weighted values from a seed and draws samples from it. The seed feeds a
 * generator that yields, in this order, a permutation, a count and the weights; the alias method
 * then turns the weights into a table that needs one index and one coin per sample. The order and
 * number of draws decide the table, so any change to them breaks agreement with peers holding the
 * same seed.
 */
#include "obfs4/probdist.h"

#include "obfs4/wire_random.h"

#include <sodium.h>

#include <deque>

namespace obfs4 {

int32_t GoRand::int31n(int32_t n) {
    if (n <= 0) return 0;
    if ((n & (n - 1)) == 0) return int31() & (n - 1);
    // Rejection keeps the result unbiased; the bound is Go's, so the number
    // of draws (and with it the rest of the stream) matches.
    int32_t max = static_cast<int32_t>((1u << 31) - 1 - (1u << 31) % static_cast<uint32_t>(n));
    // For n = 10, `max` is 2147483639: the accepted draws 0 to 2147483639 are a multiple of 10 in
    // number, so each remainder is equally likely.
    int32_t v = int31();
    while (v > max) v = int31();
    return v % n;
}

int GoRand::intn(int n) { return int31n(static_cast<int32_t>(n)); }

double GoRand::float64() {
    for (;;) {
        double f = static_cast<double>(int63()) / 9223372036854775808.0;
        // Values just under 2^63 round up to 1.0 as a double; drawing again keeps the result below
        // 1.
        if (f != 1.0) return f;
    }
}

std::vector<int> GoRand::perm(int n) {
    std::vector<int> m(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        // The round with i = 0 can only give 0 but still uses up a draw, so it must not be
        // skipped.
        int j = intn(i + 1);
        m[static_cast<size_t>(i)] = m[static_cast<size_t>(j)];
        m[static_cast<size_t>(j)] = i;
    }
    return m;
}

WeightedDist::WeightedDist(int min, int max, const DrbgSeed& seed) : min_(min), max_(max < min ? min : max) {
    reset(seed);
}

void WeightedDist::reset(const DrbgSeed& seed) {
    GoRand rng(seed);
    int n = (max_ + 1) - min_;
    values_ = rng.perm(n);
    // At most 100 distinct values, at least one.
    int count = n < 1 ? 1 : (n > 100 ? 100 : n);
    // The range 0 to 1448 has n = 1449 values, capped to 100, so between 1 and 100 of them are
    // kept.
    count = rng.intn(count) + 1;
    values_.resize(static_cast<size_t>(count));
    values_.shrink_to_fit();  // the permutation was up to 1449 entries
    weights_.resize(values_.size());
    for (auto& w : weights_) w = rng.float64();
    build_alias();
}

void WeightedDist::build_alias() {
    size_t n = weights_.size();
    double sum = 0;
    for (double w : weights_) sum += w;
    prob_.assign(n, 0.0);
    alias_.assign(n, 0);
    std::vector<double> scaled(n);
    std::deque<size_t> small, large;
    for (size_t i = 0; i < n; i++) {
        // Scaling makes the average 1. Weights 0.25 and 0.75 become 0.5 and 1.5: slot 0 keeps
        // itself with probability 0.5 and otherwise yields 1, whose remainder is 1.5 + 0.5 - 1 =
        // 1. Index 0 then comes up a quarter of the time.
        scaled[i] = weights_[i] * static_cast<double>(n) / sum;
        (scaled[i] < 1.0 ? small : large).push_back(i);
    }
    while (!small.empty() && !large.empty()) {
        // Taking from the front and adding at the back fixes which slots are paired, and so the
        // table's contents.
        size_t l = small.front(), g = large.front();
        small.pop_front();
        large.pop_front();
        prob_[l] = scaled[l];
        alias_[l] = static_cast<int>(g);
        scaled[g] = (scaled[g] + scaled[l]) - 1.0;
        (scaled[g] < 1.0 ? small : large).push_back(g);
    }
    // Whatever is left is 1 up to rounding.
    for (size_t g : large) prob_[g] = 1.0;
    for (size_t l : small) prob_[l] = 1.0;
}

int WeightedDist::sample() const {
    uint32_t i = wire_random_uniform(static_cast<uint32_t>(values_.size()));
    uint64_t r = wire_random_u64();
    // The top 53 bits are as many as a double holds exactly, so the coin never rounds up to 1.
    double coin = static_cast<double>(r >> 11) / 9007199254740992.0;  // [0, 1)
    size_t idx = coin <= prob_[i] ? i : static_cast<size_t>(alias_[i]);
    return min_ + values_[idx];
}

}  // namespace obfs4
