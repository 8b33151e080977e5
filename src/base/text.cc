/*
 * Formats durations, strings, endpoints and bytes as text, and takes host:port and separated text
 * apart. The functions share no state. duration_text picks a unit by size and lets two helpers
 * print the fraction, while the host:port and port checks answer false on bad input instead of
 * throwing.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace base {

namespace {

// Fraction digits of v / 10^prec without trailing zeros ("5" for 0.5).
std::string frac_digits(uint64_t v, int prec) {
    std::string out;
    bool print = false;
    for (int i = 0; i < prec; i++) {
        int digit = static_cast<int>(v % 10);
        // Digits come lowest first, and printing starts at the first non-zero one, so only
        // trailing zeros drop out. With prec 3, 500 gives "5", 50 gives "05" and 0 gives an empty
        // string.
        print = print || digit != 0;
        if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    return out;
}

// frac must be below 10^prec. A whole of 1 with frac 500000 and prec 6 gives "1.5ms"; a zero frac
// leaves out the point as well.
std::string with_fraction(uint64_t whole, uint64_t frac, int prec, std::string_view unit) {
    std::string f = frac_digits(frac, prec);
    if (f.empty()) return fmt::format("{}{}", whole, unit);
    return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    bool neg = ns < 0;
    // Negating the smallest int64_t would overflow, so one is added before and again after: -5
    // becomes 4, then 5.
    uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    std::string out;
    if (u == 0) return "0s";
    if (u < 1000) {
        out = fmt::format("{}ns", u);
    } else if (u < 1000000) {
        out = with_fraction(u / 1000, u % 1000, 3, "µs");
    } else if (u < 1000000000) {
        out = with_fraction(u / 1000000, u % 1000000, 6, "ms");
    } else {
        // For 90.5 s, secs is 90 and frac 500000000: s becomes "30.5s", mins is 1, and the result
        // "1m30.5s".
        uint64_t secs = u / 1000000000, frac = u % 1000000000;
        std::string s = with_fraction(secs % 60, frac, 9, "s");
        uint64_t mins = secs / 60;
        if (mins == 0) {
            out = s;
        } else {
            uint64_t hours = mins / 60;
            if (hours == 0) out = fmt::format("{}m{}", mins, s);
            else out = fmt::format("{}h{}m{}", hours, mins % 60, s);
        }
    }
    return neg ? "-" + out : out;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Keep valid multi-byte UTF-8 sequences as they are.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len > 1) {
            // The length is tested first, so a sequence cut off at the end of s is not read past
            // it.
            bool valid = i + len <= s.size();
            for (int k = 1; valid && k < len; k++) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
            if (valid) {
                out.append(s.substr(i, len));
                i += len;
                continue;
            }
            // Only the lead byte is escaped and the scan resumes right behind it: byte C3 followed
            // by "A" comes out as \xc3A.
            len = 0;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f || len == 0) out += fmt::format("\\x{:02x}", c);
                else out.push_back(static_cast<char>(c));
        }
        i++;
    }
    out.push_back('"');
    return out;
}

std::string join_host_port(std::string_view host, std::string_view port) {
    // host is expected without brackets; one that already has them around an IPv6 address would
    // get a second pair.
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string endpoint_text(const asio::ip::address& ip, uint16_t port) {
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
    return fmt::format("{}:{}", ip.to_string(), port);
}

asio::ip::address unmapped(const asio::ip::address& ip) {
    // is_v6() has to come first, because to_v6() throws for an IPv4 address.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return ip;
}

bool listen_port_ok(std::string_view port) {
    if (port.empty()) return true;
    uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps value at 655359 or less, so a long digit string cannot
        // overflow it. Leading zeros and port 0 pass.
        if (value > 65535) return false;
    }
    return true;
}

bool split_host_port(std::string_view hp, std::string& host, std::string& port) {
    if (!hp.empty() && hp.front() == '[') {
        size_t end = hp.find(']');
        // In "[::1]:80" the bracket closes at 4, so host is "::1" and port starts at 6. "[::1]"
        // alone is refused. A refusal leaves both outputs untouched.
        if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
        host = std::string(hp.substr(1, end - 1));
        port = std::string(hp.substr(end + 2));
        return true;
    }
    // An empty part is accepted on either side: ":80" has an empty host, "host:" an empty port.
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
    host = std::string(hp.substr(0, colon));
    port = std::string(hp.substr(colon + 1));
    return true;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            // start may equal s.size() here, which substr allows, so "a,b," ends with an empty
            // third piece.
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; i++) {
        // Byte 0x3f gives index 3, then 15: "3f".
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 15];
    }
    return out;
}

}  // namespace base
