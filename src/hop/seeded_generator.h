// The pseudo-random generator behind the hop ports: an
// additive lagged Fibonacci generator (607 words, tap 273) seeded through a
// Park-Miller step. Two generators given the same seed draw the same values
// as the server side's, which is what keeps the hop ports in agreement.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace hop {

class SeededGenerator {
public:
    static constexpr int kRegisterLength = 607;
    static constexpr int kRegisterTap = 273;

    void seed(int64_t s);
    // A value in [0, 2^63 - 1].
    int64_t next63();
    // A value in [0, 2^31 - 1].
    int32_t next31() { return static_cast<int32_t>(next63() >> 32); }
    // A value in [0, n), n >= 1, without modulo bias.
    int64_t below(int64_t n);

private:
    int64_t tap_index_ = 0;
    int64_t feed_index_ = 0;
    std::array<int64_t, kRegisterLength> register_{};
};

// The hop ports of one remote, in the order the client dials them: up to
// `count` draws from a generator seeded with `seed`, each in [kMinHopPort,
// kMaxHopPort), handed to `take` until it returns false. A port may come up
// more than once. The client and the server both draw through this, so that
// their lists cannot drift apart.
void draw_hop_ports(int64_t seed, uint64_t count, const std::function<bool(uint16_t)>& take);

// All `count` draws of draw_hop_ports, repeats included.
std::vector<uint16_t> seeded_hop_ports(int64_t seed, uint64_t count);

}  // namespace hop
