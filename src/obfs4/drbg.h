// The deterministic generator both obfs4 peers derive from shared seeds: the
// frame-length masks and the frame-length distribution come from it.
//
// It is SipHash-2-4 in output-feedback mode, with one twist the peers agree
// on: the hash is never reset. Each block is SipHash over the IV and every
// block produced so far, so the state is the running SipHash state and a
// block costs one compression plus a finalisation on a copy. libsodium only
// offers one-shot SipHash, which would make block n cost O(n); the
// incremental core here is checked against libsodium's in the tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace obfs4 {

inline constexpr size_t kDrbgSeedLength = 24;  // 16-byte SipHash key, 8-byte IV
using DrbgSeed = std::array<uint8_t, kDrbgSeedLength>;

class HashDrbg {
public:
    explicit HashDrbg(std::span<const uint8_t, kDrbgSeedLength> seed);

    // The next 8 bytes of output, SipHash's little-endian digest.
    std::array<uint8_t, 8> next_block();
    // A block read big-endian with the top bit cleared: [0, 2^63).
    int64_t int63();

private:
    void absorb(uint64_t word);
    uint64_t digest() const;

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t absorbed_ = 0;  // bytes fed so far, for the final block
    std::array<uint8_t, 8> ofb_;
};

}  // namespace obfs4
