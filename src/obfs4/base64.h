// Unpadded standard base64 (RFC 4648 alphabet, no "="), the form of bridge
// certificates. Decoding skips line feeds and carriage returns and reports a
// bad character by its offset, in the words Go's decoder uses, because users
// compare our messages with those of the Go tools they also run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace obfs4 {

// Encodes without padding; the spare low bits of the last character are zero.
std::string base64_raw_encode(std::span<const uint8_t> data);

// Decodes unpadded base64. A character outside the alphabet (including "=")
// or a lone final character fails with "illegal base64 data at input byte N".
// Spare low bits of the last character are ignored.
base::Result<std::vector<uint8_t>> base64_raw_decode(std::string_view text);

// Bytes decoded from n characters when none is skipped: n*6/8.
inline size_t base64_raw_decoded_len(size_t n) { return n * 6 / 8; }

}  // namespace obfs4
