// Test data: `n` octets from a generator seeded with `seed`, the same on
// every call, different for every seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

inline std::string pattern(size_t n, uint64_t seed) {
    // splitmix64: cheap, and every seed gives a different stream.
    std::string out(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (size_t k = 0; k < 8 && i + k < n; k++) out[i + k] = static_cast<char>(z >> (8 * k));
    }
    return out;
}

}  // namespace testsupport
