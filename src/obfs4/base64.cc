/*
 * Turns bytes into unpadded base64 and back, three bytes to four characters at a time. The encoder
 * indexes the alphabet, and the decoder looks characters up in its inverse, a table built at
 * compile time from the same string.
 */
#include "obfs4/base64.h"

#include <array>

namespace obfs4 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> make_decode_map() {
    std::array<uint8_t, 256> m{};
    // Alphabet values end at 63, so 0xff can mark every byte outside it.
    for (auto& v : m) v = 0xff;
    for (int i = 0; i < 64; i++) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return m;
}
constexpr auto kDecode = make_decode_map();

base::Error corrupt(size_t offset) { return base::errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

std::string base64_raw_encode(std::span<const uint8_t> data) {
    std::string out;
    // Rounds up to whole characters: 1, 2 and 3 bytes need 2, 3 and 4.
    out.reserve((data.size() * 8 + 5) / 6);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = data.size() - i;
    // Eight bits fill one character and a quarter of the next's range is left to choose: the
    // single byte 0xff gives the values 63 and 48, "/w".
    if (rest == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
    } else if (rest == 2) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
    }
    return out;
}

base::Result<std::vector<uint8_t>> base64_raw_decode(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(base64_raw_decoded_len(text.size()));
    size_t si = 0;
    // One quantum of up to four characters at a time; line breaks do not count
    // towards a quantum, which is why a lone last character is reported at
    // si - j (the offset Go's decoder names) rather than where it stands.
    while (si < text.size()) {
        uint8_t q[4] = {0, 0, 0, 0};
        size_t j = 0;
        while (j < 4) {
            if (si == text.size()) break;
            uint8_t in = static_cast<uint8_t>(text[si++]);
            uint8_t v = kDecode[in];
            if (v != 0xff) {
                q[j++] = v;
                continue;
            }
            if (in == '\n' || in == '\r') continue;
            // si has already moved past the character, so its own offset is one less.
            return corrupt(si - 1);
        }
        // One character holds six bits, too few for a byte.
        if (j == 1) return corrupt(si - j);
        // Missing characters count as zero bits, and j decides how many bytes are real: "/w" gives
        // 0xff0000 and only 0xff is kept. When nothing but line breaks was left, j is 0 and no
        // byte is added.
        uint32_t val = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | q[3];
        if (j >= 2) out.push_back(static_cast<uint8_t>(val >> 16));
        if (j >= 3) out.push_back(static_cast<uint8_t>(val >> 8));
        if (j == 4) out.push_back(static_cast<uint8_t>(val));
    }
    return out;
}

}  // namespace obfs4
