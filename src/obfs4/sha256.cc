/*
 * Computes SHA-256 through the CPU's SHA instructions or through libsodium, and builds HMAC on
 * top. A process-wide flag picks the path, and each hash object reads it once when constructed. On
 * the instruction path, update compresses whole blocks and buffers the remainder, which final pads
 * and finishes. HMAC keeps two hashes primed with the key, and its final feeds the inner digest to
 * the outer one, so it can be called only once per object.
 */
#include "obfs4/sha256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace obfs4 {
namespace {

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(__x86_64__)
// The alignment is required: compress_ni reads four constants at a time with an aligned load,
// which faults on other addresses.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

bool cpu_has_sha() {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    // Taken out before the next query overwrites b. SSSE3 and SSE4.1 are checked as well because
    // compress_ni uses their byte shuffles and blends.
    const bool sha = (b >> 29) & 1;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    return sha && ssse3 && sse41;
}

// Compresses whole 64-byte blocks. The SHA instructions keep the eight
// working words as ABEF and CDGH; sha256rnds2 does two rounds with the
// message-plus-constant words in the low half of its third operand, and
// msg1/msg2 extend the schedule four words at a time:
//   W[t..t+3] = msg2(msg1(W[t-16..], W[t-12..]) + W[t-7..t-4], W[t-4..t-1]).
__attribute__((target("sha,ssse3,sse4.1"))) void compress_ni(uint32_t h[8], const uint8_t* p, size_t blocks) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);  // big-endian words
    // Names list the lanes from high to low, so loading a, b, c, d in memory order gives dcba. The
    // shuffles below regroup the words into the two layouts the round instruction expects.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks > 0; blocks--, p += 64) {
        // The state before the block is added back after its 64 rounds.
        const __m128i abef0 = abef, cdgh0 = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; i++)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
        for (int g = 0; g < 16; g++) {
            __m128i& cur = w[g & 3];
            __m128i wk = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
            // Each call returns the new ABEF, while the old ABEF serves as the new CDGH. The
            // variables thus swap roles after two rounds and fit their names again after four. The
            // 0x0E shuffle brings the upper two message words down for the second call.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
            // Group 0 produces words 16 to 19 and group 11 words 60 to 63, so the last four groups
            // have nothing left to extend.
            if (g < 12) {
                // The slot of the words just used takes the ones four groups on.
                const __m128i& w1 = w[(g + 1) & 3];
                const __m128i& w2 = w[(g + 2) & 3];
                const __m128i& w3 = w[(g + 3) & 3];
                __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(cur, w1), _mm_alignr_epi8(w3, w2, 4));
                cur = _mm_sha256msg2_epu32(t, w3);
            }
        }
        abef = _mm_add_epi32(abef, abef0);
        cdgh = _mm_add_epi32(cdgh, cdgh0);
    }

    // Undoes the regrouping, so that h again holds a to h in memory order between calls.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), hgfe);
}

// The CPU is queried once, on first use.
std::atomic<bool>& use_ni() {
    static std::atomic<bool> on{cpu_has_sha()};
    return on;
}
#else
// Exists so that the shared code compiles; with the flag fixed at false here, no hash takes this
// path.
void compress_ni(uint32_t*, const uint8_t*, size_t) {}
std::atomic<bool>& use_ni() {
    static std::atomic<bool> on{false};
    return on;
}
#endif

}  // namespace

// Relaxed order is enough, as the flag guards no other data.
bool Sha256::accelerated() { return use_ni().load(std::memory_order_relaxed); }

void Sha256::set_accelerated_for_testing(bool on) {
#if defined(__x86_64__)
    // Turning it on has no effect on a CPU without the instructions. Hash objects that already
    // exist keep the path they began with.
    use_ni().store(on && cpu_has_sha());
#else
    (void)on;
#endif
}

// ni_ stays fixed for the object's life: the two paths keep their state in different members, and
// only the chosen one is initialised.
Sha256::Sha256() : ni_(accelerated()) {
    if (ni_) std::memcpy(h_, kInit, sizeof h_);
    else crypto_hash_sha256_init(&portable_);
}

void Sha256::update(std::span<const uint8_t> data) {
    if (data.empty()) return;  // an empty span may carry no pointer at all
    if (!ni_) {
        crypto_hash_sha256_update(&portable_, data.data(), data.size());
        return;
    }
    const uint8_t* p = data.data();
    size_t n = data.size();
    total_ += n;
    // Tops up the partial block first. With 60 bytes held and 10 arriving, 4 complete the block
    // and 6 end up in the buffer. If the block is still not full, all input has been used.
    if (fill_ > 0) {
        size_t k = std::min(n, sizeof block_ - fill_);
        std::memcpy(block_ + fill_, p, k);
        fill_ += k;
        p += k;
        n -= k;
        if (fill_ < sizeof block_) return;
        compress_ni(h_, block_, 1);
        fill_ = 0;
    }
    // Whole blocks are compressed straight from the caller's memory: of 200 bytes, 192 go through
    // as three blocks and 8 are kept. fill_ therefore stays below 64 between calls, which final
    // relies on.
    if (n >= 64) {
        compress_ni(h_, p, n / 64);
        p += n & ~size_t{63};
        n &= 63;
    }
    if (n > 0) {
        std::memcpy(block_, p, n);
        fill_ = n;
    }
}

std::array<uint8_t, 32> Sha256::final() {
    std::array<uint8_t, 32> out;
    if (!ni_) {
        crypto_hash_sha256_final(&portable_, out.data());
        return out;
    }
    const uint64_t bits = total_ * 8;
    block_[fill_++] = 0x80;
    // The length needs the last 8 bytes of a block. A 55-byte remainder plus the 0x80 byte just
    // fits; with 56 the marker brings fill_ to 57, so this block is closed with zeros and the
    // length goes into another.
    if (fill_ > 56) {
        std::memset(block_ + fill_, 0, sizeof block_ - fill_);
        compress_ni(h_, block_, 1);
        fill_ = 0;
    }
    std::memset(block_ + fill_, 0, 56 - fill_);
    // The bit count is stored with its highest byte first, as are the digest words below.
    for (int i = 0; i < 8; i++) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    compress_ni(h_, block_, 1);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
    return out;
}

// Clears both paths' state whichever was in use. It does not restart the hash; a new message needs
// a new object.
void Sha256::wipe() {
    sodium_memzero(h_, sizeof h_);
    sodium_memzero(block_, sizeof block_);
    sodium_memzero(&portable_, sizeof portable_);
}

HmacSha256::HmacSha256(std::span<const uint8_t> key) {
    uint8_t k[64] = {};
    // Keys longer than a block are replaced by their digest, shorter ones are filled up with
    // zeros. The handshake's 52-byte key is used as it is.
    if (key.size() > sizeof k) {
        Sha256 h;
        h.update(key);
        auto d = h.final();
        std::memcpy(k, d.data(), d.size());
        h.wipe();
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t pad[64];
    for (size_t i = 0; i < sizeof pad; i++) pad[i] = k[i] ^ 0x36;
    // Each pad is exactly one block, so the key is already absorbed when the constructor ends, and
    // a copy of the object does not need the key again.
    inner_.update(pad);
    for (size_t i = 0; i < sizeof pad; i++) pad[i] = k[i] ^ 0x5c;
    outer_.update(pad);
    // Both buffers reveal the key, and sodium_memzero is not optimised away as a plain memset
    // could be.
    sodium_memzero(k, sizeof k);
    sodium_memzero(pad, sizeof pad);
}

// Each copy holds key-dependent state of its own and wipes it here.
HmacSha256::~HmacSha256() {
    inner_.wipe();
    outer_.wipe();
}

std::array<uint8_t, 32> HmacSha256::final() {
    auto in = inner_.final();
    outer_.update(in);
    sodium_memzero(in.data(), in.size());
    return outer_.final();
}

}  // namespace obfs4
