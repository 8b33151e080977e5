#include "obfs4/framebox.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace obfs4 {
namespace {

// Block 0 of the Salsa20 keystream: its first half keys Poly1305, its second
// half encrypts the first 32 bytes of the message; the rest of the message
// takes the stream from block 1 on.
constexpr size_t kPolyKey = 32;

}  // namespace

FrameBox::FrameBox(const uint8_t key[32], const uint8_t nonce_prefix[16]) {
    crypto_core_hsalsa20(subkey_, nonce_prefix, key, nullptr);
}

FrameBox::~FrameBox() { sodium_memzero(subkey_, sizeof subkey_); }

FrameBox::FrameBox(FrameBox&& other) noexcept {
    std::memcpy(subkey_, other.subkey_, sizeof subkey_);
    sodium_memzero(other.subkey_, sizeof other.subkey_);
}

void FrameBox::crypt(uint8_t* out, const uint8_t* in, size_t len, const uint8_t block0[64],
                     const uint8_t counter[8]) const {
    size_t head = std::min(len, size_t{64} - kPolyKey);
    for (size_t i = 0; i < head; i++) out[i] = in[i] ^ block0[kPolyKey + i];
    if (len > head) crypto_stream_salsa20_xor_ic(out + head, in + head, len - head, counter, 1, subkey_);
}

void FrameBox::seal(uint8_t* msg, size_t len, uint8_t tag[kTagLength], const uint8_t counter[8]) const {
    uint8_t block0[64];
    crypto_stream_salsa20(block0, sizeof block0, counter, subkey_);
    crypt(msg, msg, len, block0, counter);
    crypto_onetimeauth_poly1305(tag, msg, len, block0);
    sodium_memzero(block0, sizeof block0);
}

bool FrameBox::open(uint8_t* out, const uint8_t* box, size_t len, const uint8_t tag[kTagLength],
                    const uint8_t counter[8]) const {
    uint8_t block0[64];
    crypto_stream_salsa20(block0, sizeof block0, counter, subkey_);
    bool ok = crypto_onetimeauth_poly1305_verify(tag, box, len, block0) == 0;
    if (ok) crypt(out, box, len, block0, counter);
    sodium_memzero(block0, sizeof block0);
    return ok;
}

}  // namespace obfs4
