/*
 * Turns a seed into a repeatable run of numbers and ports. seed() fills the register and sets the
 * two indices; a draw then moves both indices down, adds the words they reach and stores the sum,
 * so later draws build on earlier ones. Seeding has to come first, since the zeroed register
 * yields only zeros.
 */
#include "hop/seeded_generator.h"

#include "hop/ports.h"
#include "hop/seed_mix_table.h"

namespace hop {

namespace {

constexpr int64_t kInt32Max = 2147483647;

// x -> 48271 * x mod (2^31 - 1), for x in [1, 2^31 - 2].
int32_t seed_step(int32_t x) {
    // Splitting x by kQ = (2^31 - 1) / kA, remainder kR, keeps both products within 32 bits: x =
    // 44488 gives -3399, then 2147480248 once the modulus is added.
    constexpr int32_t kA = 48271, kQ = 44488, kR = 3399;
    int32_t hi = x / kQ, lo = x % kQ;
    x = kA * lo - kR * hi;
    if (x < 0) x += static_cast<int32_t>(kInt32Max);
    return x;
}

}  // namespace

void SeededGenerator::seed(int64_t s) {
    tap_index_ = 0;
    feed_index_ = kRegisterLength - kRegisterTap;
    s %= kInt32Max;
    if (s < 0) s += kInt32Max;
    // seed_step maps 0 to 0, so a zero here would leave nothing but the table in the register.
    if (s == 0) s = 89482311;
    int32_t x = static_cast<int32_t>(s);
    for (int i = -20; i < kRegisterLength; i++) {
        x = seed_step(x);
        if (i >= 0) {
            // Unsigned shifts: bits pushed past bit 63 are simply dropped.
            uint64_t u = static_cast<uint64_t>(static_cast<int64_t>(x)) << 40;
            x = seed_step(x);
            u ^= static_cast<uint64_t>(static_cast<int64_t>(x)) << 20;
            x = seed_step(x);
            u ^= static_cast<uint64_t>(static_cast<int64_t>(x));
            u ^= static_cast<uint64_t>(kSeedMixTable[i]);
            register_[i] = static_cast<int64_t>(u);
        }
    }
}

int64_t SeededGenerator::next63() {
    if (--tap_index_ < 0) tap_index_ += kRegisterLength;
    if (--feed_index_ < 0) feed_index_ += kRegisterLength;
    // Unsigned, so the sum wraps at 2^64; the stored word keeps bit 63, which only the returned
    // value loses.
    uint64_t v = static_cast<uint64_t>(register_[feed_index_]) + static_cast<uint64_t>(register_[tap_index_]);
    register_[feed_index_] = static_cast<int64_t>(v);
    return static_cast<int64_t>(v & ~(uint64_t{1} << 63));
}

int64_t SeededGenerator::below(int64_t n) {
    if (n <= kInt32Max) {
        if ((n & (n - 1)) == 0) return next31() & (n - 1);
        // Values above the limit would favour small remainders: for n = 16383, 2^31 leaves 8, so
        // the limit is 2147483639 and the top 8 values are drawn again.
        int64_t limit = kInt32Max - (int64_t{1} << 31) % n;
        int64_t v = next31();
        while (v > limit) v = next31();
        return v % n;
    }
    if ((n & (n - 1)) == 0) return next63() & (n - 1);
    const uint64_t top = uint64_t{1} << 63;
    int64_t limit = static_cast<int64_t>(top - 1 - top % static_cast<uint64_t>(n));
    int64_t v = next63();
    while (v > limit) v = next63();
    return v % n;
}

void draw_hop_ports(int64_t seed, uint64_t count, const std::function<bool(uint16_t)>& take) {
    SeededGenerator gen;
    gen.seed(seed);
    for (uint64_t k = 0; k < count; k++)
        if (!take(static_cast<uint16_t>(kMinHopPort + gen.below(kPortHopRange)))) return;
}

std::vector<uint16_t> seeded_hop_ports(int64_t seed, uint64_t count) {
    std::vector<uint16_t> ports;
    draw_hop_ports(seed, count, [&ports](uint16_t port) {
        ports.push_back(port);
        return true;
    });
    return ports;
}

}  // namespace hop
