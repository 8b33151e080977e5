#include "server/ports.h"

#include <algorithm>
#include <bitset>

#include "hop/ports.h"
#include "hop/seeded_generator.h"

namespace server {

std::vector<uint16_t> hop_ports(int64_t seed, uint64_t count) {
    std::bitset<65536> seen;
    std::vector<uint16_t> out;
    // Every port shows up within a few hundred thousand draws; the cap only
    // keeps an absurd count from spinning on the full list.
    const uint64_t draws = std::min<uint64_t>(count, uint64_t{1} << 26);
    hop::draw_hop_ports(seed, draws, [&](uint16_t port) {
        if (!seen[port]) {
            seen[port] = true;
            out.push_back(port);
        }
        return out.size() < static_cast<size_t>(hop::kPortHopRange);
    });
    return out;
}

}  // namespace server
