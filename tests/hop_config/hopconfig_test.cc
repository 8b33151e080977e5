/*
 * Pins the hop port sequence to fixed numbers, so that a client and a server sharing a seed arrive
 * at the same ports. The checks build on one another: the generator's table, its raw draws, seed
 * reduction and bounded draws, then the endpoint list and its log line. The first ports for seed 1
 * (63419, 64416, 57869) come back in the endpoint texts. When several tests fail together, start
 * with the table and the raw draws, since the later values rest on them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "client/hop_config.h"
#include "hop/ports.h"
#include "hop/seed_mix_table.h"
#include "hop/seeded_generator.h"
#include "support/process_log.h"

namespace {

uint32_t crc32_ieee(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        // The subtraction wraps to all ones when the low bit is set and gives zero otherwise, so
        // the polynomial is mixed in without a branch.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Seeds a fresh generator on each call, so equal arguments give equal lists, and a larger count
// extends the shorter list without changing its start.
std::vector<int64_t> ports(int64_t seed, int count) {
    hop::SeededGenerator g;
    g.seed(seed);
    std::vector<int64_t> out;
    for (int i = 0; i < count; i++) out.push_back(hop::kMinHopPort + g.below(hop::kPortHopRange));
    return out;
}

using LogCapture = testsupport::ProcessLog;

}  // namespace

TEST(SeedMixTable, MatchesTheServerTable) {
    std::vector<uint8_t> bytes;
    // Words are split low byte first by shifting, which keeps the checksum the same on hosts of
    // either byte order. The 4856 bytes are 607 words of 8.
    for (int64_t w : hop::kSeedMixTable)
        for (int b = 0; b < 8; b++) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(w) >> (8 * b)));
    ASSERT_EQ(bytes.size(), 4856u);
    EXPECT_EQ(crc32_ieee(bytes.data(), bytes.size()), 0x219446DAu);
    EXPECT_EQ(hop::kSeedMixTable.front(), -4181792142133755926LL);
    EXPECT_EQ(hop::kSeedMixTable.back(), 4152330101494654406LL);
}

TEST(SeededGenerator, CheckValues) {
    hop::SeededGenerator g;
    g.seed(1);
    EXPECT_EQ(g.next63(), 5577006791947779410LL);
    EXPECT_EQ(g.next63(), 8674665223082153551LL);
    EXPECT_EQ(g.next63(), 6129484611666145821LL);
    // This list starts again from the first draw, because ports() has its own generator; the three
    // draws above do not shift it.
    EXPECT_EQ(ports(1, 10),
              (std::vector<int64_t>{63419, 64416, 57869, 58586, 57070, 61746, 60628, 58064, 61678, 57783}));
}

TEST(SeededGenerator, SeedReduction) {
    const std::vector<int64_t> zero_like = {54258, 49536, 61399, 55549, 54578};
    // Seeds are reduced modulo 2147483647, a negative remainder gets 2147483647 added, and a zero
    // becomes 89482311. So 2147483648 leaves 1, while -2147483648 leaves -1 and ends as
    // 2147483646.
    struct Case {
        int64_t seed;
        int64_t same_as;
    } cases[] = {
        {0, 89482311}, {2147483647, 89482311}, {-1, 2147483646}, {2147483648LL, 1}, {-2147483648LL, 2147483646}};
    EXPECT_EQ(ports(89482311, 5), zero_like);
    EXPECT_EQ(ports(-1, 3), (std::vector<int64_t>{52280, 63610, 63483}));
    for (const auto& c : cases) EXPECT_EQ(ports(c.seed, 50), ports(c.same_as, 50)) << c.seed;
}

TEST(SeededGenerator, RepeatsStayAndRangeHolds) {
    auto p = ports(4, 100);
    // A port may come up twice in one sequence, and the generator must not filter that out:
    // dropping the second 61137 would shift the ports after it.
    EXPECT_EQ(p[79], 61137);
    EXPECT_EQ(p[88], 61137);
    for (int64_t seed : {1, 4, 99, -7}) {
        for (int64_t port : ports(seed, 2000)) {
            EXPECT_GE(port, 49152);
            EXPECT_LE(port, 65534);
        }
    }
}

TEST(SeededGenerator, BelowMatchesTheServersDraws) {
    // The server draws its ports with Go's math/rand Intn; these are Intn's
    // first draws from rand.NewSource(seed) for bounds on every path it has:
    // powers of two below 2^31 (31-bit draws), 2^31 and above (63-bit draws),
    // and other bounds below and above 2^31 (rejection, then remainder).
    struct Case {
        int64_t seed;
        int64_t n;
        std::vector<int64_t> want;
    } cases[] = {
        {7, 1, {0, 0, 0}},
        {7, int64_t{1} << 30, {899564062, 497157870, 518375853}},
        {7, int64_t{1} << 31, {1162739699, 706028056, 443370454}},
        {7, int64_t{1} << 40, {130011758579, 1025055728152, 743472712662}},
        {7, 6, {2, 0, 3}},
        {7, 15535, {3581, 6800, 3973}},
        {3, 3000000000LL, {2774057861, 1934794384, 1854595469, 37155581, 226419523}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        hop::SeededGenerator g;
        g.seed(c.seed);
        std::vector<int64_t> got;
        for (size_t i = 0; i < c.want.size(); i++) got.push_back(g.below(c.n));
        EXPECT_EQ(got, c.want);
        for (int i = 0; i < 1000; i++) {
            int64_t x = g.below(c.n);
            ASSERT_GE(x, 0);
            ASSERT_LT(x, c.n);
        }
    }
}

TEST(Endpoints, TextFormsAndLogLine) {
    struct Case {
        std::vector<std::string> remotes;
        uint64_t count;
        std::string want;
    } cases[] = {
        {{"192.0.2.1"}, 3, "[192.0.2.1:63419 192.0.2.1:64416 192.0.2.1:57869]"},
        {{"2001:db8::1"}, 1, "[[2001:db8::1]:63419]"},
        {{""}, 2, "[:63419 :64416]"},
        {{"192.0.2.1", "198.51.100.7"},
         3,
         "[192.0.2.1:63419 192.0.2.1:64416 192.0.2.1:57869 198.51.100.7:63419 198.51.100.7:64416 198.51.100.7:57869]"},
        {{"192.0.2.1"}, 0, "[]"},
        {{}, 5, "[]"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> certs;
        for (size_t i = 0; i < c.remotes.size(); i++) certs.push_back("cert" + std::to_string(i));
        // The capture has to exist before the call, since the line is logged while the list is
        // generated.
        LogCapture log;
        auto list = client::generate_obfs4_config(c.remotes, 1, c.count, certs);
        EXPECT_EQ(client::endpoints_text(list), c.want);
        EXPECT_EQ(list.size(), c.remotes.size() * c.count);
        std::string text = log.text();
        // The first 20 characters are a prefix that is left out of the comparison. The length is
        // asserted first because substr throws when it starts past the end.
        ASSERT_GE(text.size(), 20u);
        EXPECT_EQ(text.substr(20), "obfs4 endpoints: " + c.want + "\n");
        // Endpoints are grouped by remote, so with a count of 3 entries 3 to 5 carry certs[1]. A
        // count of 0 gives an empty list, and the division is not reached.
        for (size_t i = 0; i < list.size(); i++) EXPECT_EQ(list[i]->cert, certs[i / c.count]);
        // The certificate never shows in an endpoint's text.
        for (const auto& e : list) EXPECT_EQ(e->text(), e->remote);
    }
}
