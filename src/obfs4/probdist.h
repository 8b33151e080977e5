// The weighted distribution obfs4 draws frame lengths (and, with inter-arrival
// timing, delays) from. The table is built from a seed exactly as the Go peers
// build theirs (Go's math/rand on top of HashDrbg, then Vose's alias method),
// so a client seeded by the server's PRNG-seed packet pads like a Go client
// with the same seed would. Samples come from the system's secure random
// source, not from the seed.
#pragma once

#include <cstdint>
#include <vector>

#include "obfs4/drbg.h"

namespace obfs4 {

// The subset of Go's math/rand that the table building uses, fed by HashDrbg.
class GoRand {
public:
    explicit GoRand(const DrbgSeed& seed) : drbg_(seed) {}
    int64_t int63() { return drbg_.int63(); }
    int32_t int31() { return static_cast<int32_t>(int63() >> 32); }
    int32_t int31n(int32_t n);
    int intn(int n);  // n below 2^31 only; that is all the tables need
    double float64();
    std::vector<int> perm(int n);

private:
    HashDrbg drbg_;
};

class WeightedDist {
public:
    // Values in [min, max], uniform weights (the biased ScrambleSuit table is
    // never used: the peers we talk to leave it off by default).
    WeightedDist(int min, int max, const DrbgSeed& seed);

    void reset(const DrbgSeed& seed);
    int sample() const;

    // The table, for tests: offsets from min and their weights.
    const std::vector<int>& values() const { return values_; }
    const std::vector<double>& weights() const { return weights_; }
    const std::vector<double>& prob() const { return prob_; }
    const std::vector<int>& alias() const { return alias_; }

private:
    void build_alias();

    int min_, max_;
    std::vector<int> values_;
    std::vector<double> weights_;
    std::vector<double> prob_;
    std::vector<int> alias_;
};

}  // namespace obfs4
