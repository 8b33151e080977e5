// Builds and reads KCP datagrams byte by byte for the tests, independently of
// the codec under test: the layout is written out here field by field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kcptest {

using Bytes = std::vector<uint8_t>;

struct Seg {
    uint32_t conv = 0;
    uint8_t cmd = 0;
    uint8_t frg = 0;
    uint16_t wnd = 32;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    std::string data;
    uint32_t len_override = UINT32_MAX;  // a len field that lies about the data
};

inline void put_le(Bytes& out, uint64_t v, int width) {
    for (int i = 0; i < width; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t get_le(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

inline Bytes datagram(const std::vector<Seg>& segs) {
    Bytes out;
    for (const Seg& s : segs) {
        put_le(out, s.conv, 4);
        put_le(out, s.cmd, 1);
        put_le(out, s.frg, 1);
        put_le(out, s.wnd, 2);
        put_le(out, s.ts, 4);
        put_le(out, s.sn, 4);
        put_le(out, s.una, 4);
        put_le(out, s.len_override != UINT32_MAX ? s.len_override : s.data.size(), 4);
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    return out;
}

// Splits a datagram into segments; false when it is not made of whole ones.
inline bool parse(const uint8_t* p, size_t n, std::vector<Seg>& out) {
    while (n > 0) {
        if (n < 24) return false;
        Seg s;
        s.conv = static_cast<uint32_t>(get_le(p, 4));
        s.cmd = p[4];
        s.frg = p[5];
        s.wnd = static_cast<uint16_t>(get_le(p + 6, 2));
        s.ts = static_cast<uint32_t>(get_le(p + 8, 4));
        s.sn = static_cast<uint32_t>(get_le(p + 12, 4));
        s.una = static_cast<uint32_t>(get_le(p + 16, 4));
        uint32_t len = static_cast<uint32_t>(get_le(p + 20, 4));
        if (len > n - 24) return false;
        s.data.assign(reinterpret_cast<const char*>(p + 24), len);
        out.push_back(std::move(s));
        p += 24 + len;
        n -= 24 + len;
    }
    return true;
}

inline std::vector<Seg> parse(const Bytes& d) {
    std::vector<Seg> out;
    parse(d.data(), d.size(), out);
    return out;
}

}  // namespace kcptest
