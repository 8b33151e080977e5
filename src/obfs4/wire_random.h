// Random values for what goes on the wire in the open and only has to be
// unpredictable: padding bytes, padding lengths, burst lengths and delays.
// Drawing each of them from the system's source costs a system call per 256
// bytes (an 8 KiB handshake padding: 32 of them), so they come from a ChaCha20
// keystream per thread instead. The key comes from the system's source, is
// replaced by keystream after every block handed out (so what was handed out
// cannot be recomputed later) and is drawn afresh from the system after every
// MiB. Keys and seeds keep coming from the system's source directly.
#pragma once

#include <cstdint>
#include <span>

namespace obfs4 {

void wire_random_bytes(std::span<uint8_t> out);
// Uniform in [0, upper); upper must be at least 1.
uint32_t wire_random_uniform(uint32_t upper);
uint64_t wire_random_u64();

}  // namespace obfs4
