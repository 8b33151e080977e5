/*
 * Serves random bytes out of a thread-local block of ChaCha20 keystream, refilled whenever it is
 * used up. The public functions all draw through source() and take(), so on one thread they share
 * a position and need no lock. A request above kLarge takes only a key from the block and expands
 * that into its output.
 */
#include "obfs4/wire_random.h"

#include <sodium.h>

#include <cstring>

namespace obfs4 {
namespace {

class KeystreamSource {
public:
    ~KeystreamSource() {
        sodium_memzero(key_, sizeof key_);
        sodium_memzero(block_, sizeof block_);
    }

    void take(std::span<uint8_t> out) {
        if (out.size() > kLarge) {
            // One key for this request alone, used once and forgotten.
            uint8_t once[crypto_stream_chacha20_KEYBYTES];
            // Recurses once: 32 bytes are below kLarge, so this call is served from the block.
            take(once);
            crypto_stream_chacha20(out.data(), out.size(), kNonce, once);
            sodium_memzero(once, sizeof once);
            return;
        }
        size_t done = 0;
        while (done < out.size()) {
            if (pos_ == sizeof block_) refill();
            size_t k = std::min(out.size() - done, sizeof block_ - pos_);
            std::memcpy(out.data() + done, block_ + pos_, k);
            sodium_memzero(block_ + pos_, k);
            pos_ += k;
            done += k;
        }
    }

private:
    static constexpr size_t kLarge = 256;
    static constexpr uint64_t kReseedBytes = 1 << 20;
    // Can stay constant because a key makes one keystream and is then replaced or wiped.
    static constexpr uint8_t kNonce[crypto_stream_chacha20_NONCEBYTES] = {};

    void refill() {
        if (!seeded_ || since_seed_ >= kReseedBytes) {
            randombytes_buf(key_, sizeof key_);
            seeded_ = true;
            since_seed_ = 0;
        }
        uint8_t out[sizeof key_ + sizeof block_];
        crypto_stream_chacha20(out, sizeof out, kNonce, key_);
        std::memcpy(key_, out, sizeof key_);
        std::memcpy(block_, out + sizeof key_, sizeof block_);
        sodium_memzero(out, sizeof out);
        pos_ = 0;
        // Counts block bytes alone, so a system key lasts 2048 refills of 512 bytes.
        since_seed_ += sizeof block_;
    }

    uint8_t key_[crypto_stream_chacha20_KEYBYTES] = {};
    uint8_t block_[512] = {};
    size_t pos_ = sizeof block_;
    uint64_t since_seed_ = 0;
    bool seeded_ = false;
};

KeystreamSource& source() {
    thread_local KeystreamSource s;
    return s;
}

}  // namespace

void wire_random_bytes(std::span<uint8_t> out) {
    if (!out.empty()) source().take(out);
}

uint64_t wire_random_u64() {
    uint8_t b[8];
    source().take(b);
    uint64_t v = 0;
    std::memcpy(&v, b, sizeof v);
    return v;
}

uint32_t wire_random_uniform(uint32_t upper) {
    if (upper < 2) return 0;
    // Values below 2^32 mod upper would make the low results likelier.
    const uint32_t floor = static_cast<uint32_t>(-upper) % upper;
    // With upper = 10, floor is 6: draws 0 to 5 are repeated, leaving 4294967290 values, a
    // multiple of 10.
    for (;;) {
        uint8_t b[4];
        source().take(b);
        uint32_t v;
        std::memcpy(&v, b, sizeof v);
        if (v >= floor) return v % upper;
    }
}

}  // namespace obfs4
