// NaCl's secretbox (XSalsa20 and Poly1305) for the frames of one direction.
// Their nonces share the first 16 bytes and differ in a counter, so the
// HSalsa20 subkey those 16 bytes give is worked out once per direction, and
// the keystream block that carries the Poly1305 key is made once per frame
// (libsodium's secretbox_open makes it twice). The bytes are secretbox's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obfs4 {

class FrameBox {
public:
    static constexpr size_t kTagLength = 16;

    FrameBox(const uint8_t key[32], const uint8_t nonce_prefix[16]);
    ~FrameBox();
    FrameBox(const FrameBox&) = delete;
    FrameBox& operator=(const FrameBox&) = delete;
    // The subkey goes with the move and is wiped from where it was.
    FrameBox(FrameBox&& other) noexcept;
    FrameBox& operator=(FrameBox&&) = delete;

    // Encrypts `len` bytes at `msg` in place and writes their tag.
    void seal(uint8_t* msg, size_t len, uint8_t tag[kTagLength], const uint8_t counter[8]) const;
    // Checks `tag` over the `len` bytes at `box`, then decrypts them into
    // `out` (which may be `box`). False, and `out` untouched, when the tag
    // does not match.
    bool open(uint8_t* out, const uint8_t* box, size_t len, const uint8_t tag[kTagLength],
              const uint8_t counter[8]) const;

private:
    // XORs `len` bytes with the keystream that follows the Poly1305 key.
    void crypt(uint8_t* out, const uint8_t* in, size_t len, const uint8_t block0[64], const uint8_t counter[8]) const;

    uint8_t subkey_[32];
};

}  // namespace obfs4
