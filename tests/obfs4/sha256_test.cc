/*
 * Compares the project's SHA-256 and HMAC-SHA-256 with libsodium's results for the same generated
 * input. Each test runs twice, once per value of a process-wide switch that the fixture sets
 * before the test and turns back on after it.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "base/text.h"
#include "obfs4/sha256.h"

namespace {

// Repeatable bytes from a linear congruential generator, whose 32-bit state wraps by design. Bits
// 16 to 23 are used because the lowest bits of such a generator repeat after short cycles.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    v.reserve(n + 1);  // never a null data(), which libsodium's side would refuse
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

std::string hex(const std::array<uint8_t, 32>& d) { return base::hex(d.data(), d.size()); }

// Both paths, the SHA extensions (where this CPU has them) and libsodium's,
// each checked against libsodium on every length around the block and
// padding boundaries, fed whole and in pieces that straddle blocks.
class Sha256Paths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !obfs4::Sha256::accelerated()) GTEST_SKIP() << "this CPU has no SHA extensions";
        obfs4::Sha256::set_accelerated_for_testing(GetParam());
    }
    // The switch is static and would otherwise stay off for whatever runs next. gtest calls this
    // after a skipped SetUp too.
    void TearDown() override { obfs4::Sha256::set_accelerated_for_testing(true); }
};

TEST_P(Sha256Paths, DigestsMatchLibsodium) {
    obfs4::Sha256 abc;
    abc.update(std::string_view("abc"));
    // A fixed published digest, so this check does not rest on libsodium.
    EXPECT_EQ(hex(abc.final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
    for (size_t n : {255, 256, 1000, 4100, 8192, 8193}) lengths.push_back(n);
    for (size_t n : lengths) {
        auto msg = pattern(n, static_cast<uint32_t>(n));
        std::array<uint8_t, 32> want;
        crypto_hash_sha256(want.data(), msg.data(), msg.size());
        obfs4::Sha256 whole;
        whole.update(msg);
        EXPECT_EQ(hex(whole.final()), hex(want)) << "length " << n << " in one piece";
        // Pieces of 1, 7, 63, 64 and 65 bytes in turn.
        obfs4::Sha256 pieces;
        const size_t steps[] = {1, 7, 63, 64, 65};
        // The first cuts fall at 1, 8, 71, 135 and 200, so most pieces begin with a block partly
        // filled. The minimum trims the last piece, and for length 0 the loop never runs, leaving
        // final() with no input.
        for (size_t off = 0, i = 0; off < n; i++) {
            size_t k = std::min(steps[i % 5], n - off);
            pieces.update(std::span<const uint8_t>(msg.data() + off, k));
            off += k;
        }
        EXPECT_EQ(hex(pieces.final()), hex(want)) << "length " << n << " in pieces";
    }
}

TEST_P(Sha256Paths, HmacMatchesLibsodiumForEveryKeySize) {
    for (size_t klen : {0, 1, 20, 32, 52, 63, 64, 65, 100, 200}) {
        auto key = pattern(klen, 7 + static_cast<uint32_t>(klen));
        // 55 bytes plus 9 of padding and length fill one 64-byte block, while 56 need another; 119
        // and 120 do the same one block later.
        for (size_t mlen : {0, 1, 55, 56, 64, 119, 120, 4096}) {
            auto msg = pattern(mlen, 99 + static_cast<uint32_t>(mlen));
            std::array<uint8_t, 32> want;
            // The multi-part calls are used because libsodium's one-shot function takes only
            // 32-byte keys.
            crypto_auth_hmacsha256_state st;
            crypto_auth_hmacsha256_init(&st, key.data(), key.size());
            crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
            crypto_auth_hmacsha256_final(&st, want.data());

            obfs4::HmacSha256 keyed(key);
            // Copied before any message byte goes in, so finishing `keyed` first must leave the
            // copy's state untouched.
            obfs4::HmacSha256 copy = keyed;  // a keyed copy MACs on its own
            keyed.update(msg);
            EXPECT_EQ(hex(keyed.final()), hex(want)) << "key " << klen << ", message " << mlen;
            copy.update(std::span<const uint8_t>(msg.data(), mlen / 2));
            copy.update(std::span<const uint8_t>(msg.data() + mlen / 2, mlen - mlen / 2));
            EXPECT_EQ(hex(copy.final()), hex(want)) << "key " << klen << ", message " << mlen << ", copied";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Obfs4, Sha256Paths, ::testing::Values(true, false),
                         [](const auto& row) { return row.param ? "SHAExtensions" : "Libsodium"; });

}  // namespace
