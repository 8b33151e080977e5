// SHA-256 and HMAC-SHA256 for the handshake. A handshake MACs two messages
// of up to 8 KiB and makes a dozen short HMACs; libsodium's portable SHA-256
// spends some 40 us on that, a good part of a handshake's CPU. Where the CPU
// has the SHA extensions (x86-64), the compression runs on them, several
// times faster; elsewhere libsodium's does the work.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace obfs4 {

class Sha256 {
public:
    Sha256();
    void update(std::span<const uint8_t> data);
    void update(std::string_view s) { update({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
    // The digest; the object is spent afterwards.
    std::array<uint8_t, 32> final();
    // Wipes the state (it holds key material inside an HMAC).
    void wipe();

    // Whether the SHA extensions are used; tests turn them off to check
    // the other path on the same machine.
    static bool accelerated();
    static void set_accelerated_for_testing(bool on);

private:
    bool ni_;
    // The SHA-extension path: chaining value, partial block, bytes so far.
    uint32_t h_[8];
    uint8_t block_[64];
    size_t fill_ = 0;
    uint64_t total_ = 0;
    crypto_hash_sha256_state portable_;
};

class HmacSha256 {
public:
    explicit HmacSha256(std::span<const uint8_t> key);
    explicit HmacSha256(std::string_view key)
        : HmacSha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {}
    HmacSha256(const HmacSha256&) = default;  // a keyed copy MACs another message under the same key
    HmacSha256& operator=(const HmacSha256&) = default;
    ~HmacSha256();

    HmacSha256& update(std::span<const uint8_t> data) {
        inner_.update(data);
        return *this;
    }
    HmacSha256& update(std::string_view s) {
        inner_.update(s);
        return *this;
    }
    // The tag; the object is spent afterwards.
    std::array<uint8_t, 32> final();

private:
    Sha256 inner_, outer_;
};

}  // namespace obfs4
