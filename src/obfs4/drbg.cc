/*
 * Stretches a 24-byte seed into a repeatable stream of 8-byte blocks. The constructor only keys
 * the state and stores the IV; each next_block() absorbs the previous block, or the IV the first
 * time, and digests the state into the next. int63() uses up one block of the same stream, so call
 * order matters.
 */
#include "obfs4/drbg.h"

#include <cstring>

namespace obfs4 {
namespace {

// b must stay within 1 to 63: 0 would shift by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sipround(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

inline uint64_t load_le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

}  // namespace

HashDrbg::HashDrbg(std::span<const uint8_t, kDrbgSeedLength> seed) {
    uint64_t k0 = load_le(seed.data()), k1 = load_le(seed.data() + 8);
    v0_ = k0 ^ 0x736f6d6570736575ULL;
    v1_ = k1 ^ 0x646f72616e646f6dULL;
    v2_ = k0 ^ 0x6c7967656e657261ULL;
    v3_ = k1 ^ 0x7465646279746573ULL;
    std::memcpy(ofb_.data(), seed.data() + 16, 8);
}

void HashDrbg::absorb(uint64_t m) {
    v3_ ^= m;
    sipround(v0_, v1_, v2_, v3_);
    sipround(v0_, v1_, v2_, v3_);
    v0_ ^= m;
    absorbed_ += 8;
}

uint64_t HashDrbg::digest() const {
    // Everything absorbed is whole words, so the last block holds only the
    // length byte.
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The length counts modulo 256: 8 at the first block, 0 at the 32nd.
    uint64_t b = (absorbed_ & 0xff) << 56;
    v3 ^= b;
    sipround(v0, v1, v2, v3);
    sipround(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++) sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::array<uint8_t, 8> HashDrbg::next_block() {
    absorb(load_le(ofb_.data()));
    uint64_t h = digest();
    for (int i = 0; i < 8; i++) ofb_[i] = static_cast<uint8_t>(h >> (8 * i));
    return ofb_;
}

int64_t HashDrbg::int63() {
    auto b = next_block();
    uint64_t v = 0;
    // b[0] ends up most significant, the reverse of load_le: bytes 80 00 00 00 00 00 00 01 give 1
    // once masked.
    for (int i = 0; i < 8; i++) v = v << 8 | b[i];
    return static_cast<int64_t>(v & 0x7fffffffffffffffULL);
}

}  // namespace obfs4
