/*
 * Turns a proxy URL into an UpstreamProxy and gets a TCP connection relayed through that proxy.
 * parse_upstream_proxy checks the URL up front, and the credential lengths it enforces are what
 * the wire formats further down rely on. via_upstream_proxy wraps a direct dial function; a dial
 * through it connects to the proxy, sets a deadline, and lets proxy_handshake choose the SOCKS5,
 * SOCKS4a or HTTP CONNECT exchange. Each exchange writes its request and reads a successful reply
 * to its exact end, because the next bytes on the stream belong to the obfs4 handshake. A failed
 * exchange closes the connection.
 */
#include "bridge/upstream_proxy.h"

#include <asio/ip/address.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "base/text.h"
#include "obfs4/base64.h"

namespace bridge {

namespace {

// RFC 1929 gives each of user name and password one length octet.
constexpr size_t kMaxCredential = 255;
// Past this a CONNECT reply is no reply but a stream of junk.
constexpr size_t kMaxHttpReply = 16384;

// Undoes percent-encoding in one pass: "%3A" becomes the single byte 58, a colon, while other
// characters are copied as they are. On false, `out` holds whatever was decoded before the broken
// escape, so the caller must discard it.
bool decode_percent(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // An escape needs two more characters, so "%4" at the end of the input fails here. Testing
        // both digits first also means from_chars below consumes exactly two characters and its
        // result needs no check.
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
            return false;
        unsigned value = 0;
        std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16);
        out.push_back(static_cast<char>(value));
        // Skips the two digits; the loop's own increment then steps past the percent sign.
        i += 2;
    }
    return true;
}

// Accepts decimal digits only, so signs and spaces fail. Leading zeros pass within the five
// characters: "00443" gives 443. `port` is written only on success.
bool parse_port(std::string_view text, uint16_t& port, bool zero_ok) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    unsigned value = 0;
    // Five digits give at most 99999, which fits an unsigned, so the conversion cannot overflow
    // and the range test below sees the true value.
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535 || (value == 0 && !zero_ok)) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Where the proxy is asked to connect.
struct Target {
    std::string host;
    uint16_t port = 0;
    asio::ip::address ip;  // when host is a literal
    bool is_ip = false;
};

// Splits "host:port" and notes whether the host is an IP literal, which decides the address form
// in the SOCKS requests. Port 0 is let through here, unlike in the proxy's own URL.
base::Result<Target> parse_target(std::string_view address) {
    Target t;
    std::string port;
    if (!base::split_host_port(address, t.host, port)) return base::errorf("address {} has no port", address);
    if (!parse_port(port, t.port, true)) return base::errorf("address {} has no numeric port", address);
    std::error_code ec;
    t.ip = asio::ip::make_address(t.host, ec);
    // A failed parse is no error at this point; it just means the host is a name, to be resolved
    // by the proxy.
    t.is_ip = !ec;
    if (t.host.empty()) return base::errorf("address {} has no host", address);
    return t;
}

// Prefix of the messages about a proxy. It is built from kind, host and port and leaves out user
// and password, which keeps credentials out of error texts.
std::string proxy_name(const UpstreamProxy& p) {
    return fmt::format("{} proxy {}", proxy_kind_name(p.kind), base::join_host_port(p.host, p.port));
}

base::Error refused(const UpstreamProxy& p, std::string_view what) {
    return base::wrapf(ErrProxyRefused(), "{} {}", proxy_name(p), what);
}

base::Error malformed(const UpstreamProxy& p, std::string_view what) {
    return base::wrapf(ErrProxyMalformedReply(), "{}: malformed reply: {}", proxy_name(p), what);
}

base::Error read_failed(const UpstreamProxy& p, const base::Error& err) {
    // The read's own error stays recognisable: a caller tells a proxy that
    // hung (ErrTimeout) from one that hung up (ErrEOF, ErrUnexpectedEOF).
    return base::wrapf(err, "{}: reading its reply: {}", proxy_name(p), err);
}

// Shared by the three handshakes to send a request. A default-constructed Error means success,
// which is why callers can write `if (auto err = ...)`. `bytes` is a view, so the caller's buffer
// must live until the write completes; the callers keep it in their own coroutine frames.
asio::awaitable<base::Error> write_all(base::Stream& conn, const UpstreamProxy& p, std::span<const uint8_t> bytes) {
    auto w = co_await conn.write(bytes);
    if (!w.ok()) co_return base::wrapf(w.error(), "{}: sending the request: {}", proxy_name(p), w.error());
    co_return base::Error();
}

// Network byte order, high octet first: port 443 is 0x01BB and goes out as 1, 187.
void put_port(std::vector<uint8_t>& out, uint16_t port) {
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xff));
}

std::string_view socks5_reply_text(uint8_t code) {
    switch (code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unassigned code";
    }
}

// Runs greeting, optional authentication and connect request in that order, waiting for the
// proxy's answer after each. The parameters are references and a view, so the awaiting caller has
// to keep them alive throughout.
asio::awaitable<base::Error> socks5_handshake(base::Stream& conn, const UpstreamProxy& p, const Target& t,
                                              std::string_view address) {
    // Checked before the first byte goes out: a request that cannot be
    // written must not leave the proxy half asked.
    if (!t.is_ip && t.host.size() > 255)
        co_return base::errorf("{}: host name of {} is longer than 255 bytes", proxy_name(p), address);
    bool creds = !p.user.empty();
    // Version, number of methods, then the methods: 0 is no authentication, 2 is user name and
    // password. With credentials both are offered and the proxy picks; without them only 0 is.
    std::vector<uint8_t> greeting = creds ? std::vector<uint8_t>{5, 2, 0, 2} : std::vector<uint8_t>{5, 1, 0};
    if (auto err = co_await write_all(conn, p, greeting)) co_return err;
    std::array<uint8_t, 2> choice{};
    if (auto err = co_await base::read_full(conn, choice)) co_return read_failed(p, err);
    if (choice[0] != 5) co_return malformed(p, fmt::format("version {} where 5 belongs", choice[0]));
    // Tested ahead of the general check below, so that a proxy declining the offered methods is
    // reported as a refusal and not as a protocol error.
    if (choice[1] == 0xff) co_return refused(p, "accepts none of the offered authentication methods (reply 255)");
    // Method 2 is accepted only if it was offered. Without credentials it falls through to the
    // malformed branch, and method 0 skips authentication even when credentials are set.
    if (choice[1] == 2 && creds) {
        // Each length goes out as one octet, so user name and password must be at most 255 bytes,
        // the limit parse_upstream_proxy enforces on the decoded text.
        std::vector<uint8_t> auth = {1, static_cast<uint8_t>(p.user.size())};
        auth.insert(auth.end(), p.user.begin(), p.user.end());
        auth.push_back(static_cast<uint8_t>(p.password.size()));
        auth.insert(auth.end(), p.password.begin(), p.password.end());
        if (auto err = co_await write_all(conn, p, auth)) co_return err;
        std::array<uint8_t, 2> status{};
        if (auto err = co_await base::read_full(conn, status)) co_return read_failed(p, err);
        if (status[0] != 1)
            co_return malformed(p, fmt::format("authentication reply version {} where 1 belongs", status[0]));
        if (status[1] != 0)
            co_return refused(p, fmt::format("rejected the user name and password (status {})", status[1]));
    } else if (choice[1] != 0) {
        co_return malformed(p, fmt::format("chose authentication method {}, which was not offered", choice[1]));
    }

    // Version 5, command 1 (connect), a reserved zero, then address type, address and port. For a
    // host named "bridge" and port 443 the whole request is 5, 1, 0, 3, 6, the six letters, 1,
    // 187.
    std::vector<uint8_t> request = {5, 1, 0};
    if (t.is_ip && t.ip.is_v4()) {
        request.push_back(1);
        auto b = t.ip.to_v4().to_bytes();
        request.insert(request.end(), b.begin(), b.end());
    } else if (t.is_ip) {
        request.push_back(4);
        auto b = t.ip.to_v6().to_bytes();
        request.insert(request.end(), b.begin(), b.end());
    } else {
        request.push_back(3);
        // The cast cannot truncate, since longer names were turned away at the top of the
        // function.
        request.push_back(static_cast<uint8_t>(t.host.size()));
        request.insert(request.end(), t.host.begin(), t.host.end());
    }
    put_port(request, t.port);
    if (auto err = co_await write_all(conn, p, request)) co_return err;

    // The reply's length depends on its address type, so the fixed four bytes are read first:
    // version, reply code, reserved, type. A refusal returns without reading the rest, which
    // leaves the connection unfit for further use.
    std::array<uint8_t, 4> head{};
    if (auto err = co_await base::read_full(conn, head)) co_return read_failed(p, err);
    if (head[0] != 5) co_return malformed(p, fmt::format("version {} where 5 belongs", head[0]));
    if (head[1] != 0)
        co_return refused(p, fmt::format("refused {}: reply {}, {}", address, head[1], socks5_reply_text(head[1])));
    // The bound address is of no use to us, but it must be taken off the
    // stream: the obfs4 handshake starts right behind it.
    size_t rest = 0;
    // Works out how many bytes follow, the 2 being the port. Type 1 leaves 6 bytes, type 4 leaves
    // 18, and a name of 9 bytes leaves 11 once its length octet has been read. An unknown type has
    // no known length, so the end of the reply could not be found.
    switch (head[3]) {
        case 1: rest = 4 + 2; break;
        case 4: rest = 16 + 2; break;
        case 3: {
            std::array<uint8_t, 1> len{};
            if (auto err = co_await base::read_full(conn, len)) co_return read_failed(p, err);
            rest = size_t{len[0]} + 2;
            break;
        }
        default: co_return malformed(p, fmt::format("address type {}", head[3]));
    }
    std::vector<uint8_t> bound(rest);
    if (auto err = co_await base::read_full(conn, bound)) co_return read_failed(p, err);
    co_return base::Error();
}

std::string_view socks4_reply_text(uint8_t code) {
    switch (code) {
        case 91: return "request rejected or failed";
        case 92: return "cannot reach the client's identd";
        // Stands for code 93: the caller passes only 91 to 93.
        default: return "identd reports a different user id";
    }
}

// One request and one fixed-size reply. The port precedes the address here, the reverse of SOCKS5.
// For user "me", host "bridge" and port 443 the request is 4, 1, 1, 187, 0, 0, 0, 1, "me", 0,
// "bridge", 0, which makes 18 bytes.
asio::awaitable<base::Error> socks4a_handshake(base::Stream& conn, const UpstreamProxy& p, const Target& t,
                                               std::string_view address) {
    // The address field is four bytes wide, so an IPv6 literal is turned down before anything is
    // sent.
    if (t.is_ip && !t.ip.is_v4())
        co_return base::errorf("{}: SOCKS4a cannot carry the IPv6 address {}", proxy_name(p), address);
    std::vector<uint8_t> request = {4, 1};
    put_port(request, t.port);
    if (t.is_ip) {
        auto b = t.ip.to_v4().to_bytes();
        request.insert(request.end(), b.begin(), b.end());
    } else {
        // 0.0.0.x with x nonzero: the name follows the user id.
        request.insert(request.end(), {0, 0, 0, 1});
    }
    request.insert(request.end(), p.user.begin(), p.user.end());
    // This NUL ends the user id and is needed even when the id is empty; without it the proxy
    // could not tell where the id stops.
    request.push_back(0);
    if (!t.is_ip) {
        request.insert(request.end(), t.host.begin(), t.host.end());
        request.push_back(0);
    }
    if (auto err = co_await write_all(conn, p, request)) co_return err;

    // All eight bytes are read although only the first two are examined. The other six hold a port
    // and an address, and leaving them on the stream would corrupt the start of the obfs4
    // handshake.
    std::array<uint8_t, 8> reply{};
    if (auto err = co_await base::read_full(conn, reply)) co_return read_failed(p, err);
    if (reply[0] != 0) co_return malformed(p, fmt::format("version {} where 0 belongs", reply[0]));
    if (reply[1] == 90) co_return base::Error();
    if (reply[1] >= 91 && reply[1] <= 93)
        co_return refused(p, fmt::format("refused {}: reply {}, {}", address, reply[1], socks4_reply_text(reply[1])));
    co_return malformed(p, fmt::format("reply code {} is none of 90 to 93", reply[1]));
}

// Basic authentication wants padded base64 while the encoder leaves the padding off. Four input
// bytes such as "ab:c" encode to six characters and get two "=" signs; three bytes such as "a:b"
// encode to four and get none.
std::string base64_padded(std::string_view text) {
    std::string out = obfs4::base64_raw_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

// One line of the reply without its line end. Bytes are taken one at a
// time so that nothing behind the reply is consumed; over TCP the stream's
// read-ahead makes that one receive for the lot.
asio::awaitable<base::Error> read_line(base::Stream& conn, const UpstreamProxy& p, size_t& budget, std::string& line) {
    line.clear();
    for (;;) {
        // The budget belongs to the caller and is shared by all lines of the exchange, interim
        // replies included, so neither one endless line nor endless short ones can keep the loop
        // going. Line ends count too: "HTTP/1.1 200 OK" with its CR and LF uses 17 bytes.
        if (budget == 0) co_return malformed(p, fmt::format("reply longer than {} bytes", kMaxHttpReply));
        --budget;
        std::array<uint8_t, 1> c{};
        if (auto err = co_await base::read_full(conn, c)) {
            // With one-byte reads a connection closed in mid-reply shows up as a plain end of
            // stream. It is renamed because the reply was still incomplete.
            if (base::is(err, base::ErrEOF())) err = base::ErrUnexpectedEOF();
            co_return read_failed(p, err);
        }
        if (c[0] == '\n') break;
        line.push_back(static_cast<char>(c[0]));
    }
    // The CR is optional, so a line ended by a bare LF is accepted as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return base::Error();
}

// Sends CONNECT and reads replies until a final one. `address` goes into the request line and the
// Host field exactly as given; proxy_handshake has already checked that it splits into a host and
// a numeric port.
asio::awaitable<base::Error> http_handshake(base::Stream& conn, const UpstreamProxy& p, std::string_view address) {
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", address);
    if (!p.user.empty())
        request += fmt::format("Proxy-Authorization: Basic {}\r\n", base64_padded(p.user + ":" + p.password));
    request += "\r\n";
    if (auto err = co_await write_all(conn, p, {reinterpret_cast<const uint8_t*>(request.data()), request.size()}))
        co_return err;

    size_t budget = kMaxHttpReply;
    std::string line;
    for (;;) {
        if (auto err = co_await read_line(conn, p, budget, line)) co_return err;
        // "HTTP/1.x NNN[ reason]"
        bool shaped = line.size() >= 12 && line.compare(0, 7, "HTTP/1.") == 0 && std::isdigit(uint8_t(line[7])) &&
                      line[8] == ' ' && std::isdigit(uint8_t(line[9])) && std::isdigit(uint8_t(line[10])) &&
                      std::isdigit(uint8_t(line[11])) && (line.size() == 12 || line[12] == ' ');
        if (!shaped) co_return malformed(p, fmt::format("status line {} is not HTTP/1.x", base::quote(line)));
        // The digits sit at fixed offsets, as the shape test has just established: in "HTTP/1.1
        // 407 Denied" they are at 9, 10 and 11, giving 407, and the reason starts at offset 13.
        int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        // Redirects count as refusals and are not followed. The lower bound catches codes like
        // 099, which pass the shape test.
        if (status >= 300 || status < 100) {
            std::string reason = line.size() > 13 ? line.substr(13) : "";
            co_return refused(p, fmt::format("refused {}: status {} {}", address, status, base::quote(reason)));
        }
        // The header fields up to the empty line. A 2xx reply to CONNECT has
        // no body whatever its fields say; a 1xx one is followed by the real
        // reply.
        for (;;) {
            if (auto err = co_await read_line(conn, p, budget, line)) co_return err;
            if (line.empty()) break;
        }
        // A 1xx status returns to the top of the loop for another status line, with what is left
        // of the same budget.
        if (status >= 200) co_return base::Error();
    }
}

}  // namespace

std::string_view proxy_kind_name(UpstreamProxy::Kind kind) {
    switch (kind) {
        case UpstreamProxy::Kind::kSocks5: return "socks5";
        case UpstreamProxy::Kind::kSocks4a: return "socks4a";
        case UpstreamProxy::Kind::kHttp: return "http";
    }
    // Reached only by a value outside the enumerators; it also gives the function a return on
    // every path.
    return "?";
}

const base::Error& ErrProxyRefused() {
    // A function-local static is made on first use, and C++ makes that initialisation thread-safe,
    // so the error can be used even while other files' globals are still being set up.
    static const base::Error& e = base::named_error(base::Error::make("proxy refused"));
    return e;
}

const base::Error& ErrProxyMalformedReply() {
    static const base::Error& e = base::named_error(base::Error::make("malformed proxy reply"));
    return e;
}

const base::Error& ErrProxyNeedsTcp() {
    static const base::Error& e = base::named_error(
        base::Error::make("an upstream proxy carries TCP only, and KCP runs on UDP"));
    return e;
}

// Takes the URL apart from the outside in: scheme, trailing path, user info, host and port. The
// rules that depend on the proxy kind come last, once the parts are decoded.
base::Result<UpstreamProxy> parse_upstream_proxy(std::string_view url) {
    UpstreamProxy p;
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return base::errorf("proxy URL has no scheme:// in front");
    std::string scheme = lower(url.substr(0, sep));
    if (scheme == "socks5") p.kind = UpstreamProxy::Kind::kSocks5;
    else if (scheme == "socks4a") p.kind = UpstreamProxy::Kind::kSocks4a;
    else if (scheme == "http") p.kind = UpstreamProxy::Kind::kHttp;
    else return base::errorf("proxy scheme {} is not supported (socks5, socks4a or http)", base::quote(scheme));

    std::string_view rest = url.substr(sep + 3);
    // The authority ends at the first of these characters, and one lone "/" may follow it. A
    // slash, question mark or hash inside a password must therefore be written as an escape:
    // "user:p/w@host:1" is cut after "p" and rejected.
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos && rest.substr(end) != "/")
        return base::errorf("proxy URL has a path, query or fragment after host:port");

    // The last "@" separates user info from host, so an unescaped "@" in the password is
    // tolerated: "u:a@b@host:1" yields password "a@b".
    size_t at = authority.rfind('@');
    bool has_password = false;
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        // Split at the first colon before decoding, so an escaped colon in the user name stays
        // part of it. With no colon, `substr(0, npos)` takes the whole user info as the name.
        size_t colon = userinfo.find(':');
        if (!decode_percent(userinfo.substr(0, colon), p.user))
            return base::errorf("proxy user name has a broken percent escape");
        if (colon != std::string_view::npos) {
            // Remembers that a colon was there, since an empty password looks the same as none
            // afterwards. The socks4a check below needs the difference to reject "user:@".
            has_password = true;
            if (!decode_percent(userinfo.substr(colon + 1), p.password))
                return base::errorf("proxy password has a broken percent escape");
        }
        // From here on `authority` no longer holds the user info, so the messages below can quote
        // it without showing the password.
        authority = authority.substr(at + 1);
    }

    if (!base::split_host_port(authority, p.host, p.port))
        return base::errorf("proxy address {} is not host:port (an IPv6 address goes in brackets)",
                            base::quote(authority));
    if (p.host.empty()) return base::errorf("proxy address {} has no host", base::quote(authority));
    // Brackets are for IPv6 literals; a name or IPv4 address inside them is rejected here.
    // `front()` is valid because a non-empty host was just found in `authority`.
    if (authority.front() == '[') {
        std::error_code ec;
        (void)asio::ip::make_address_v6(p.host, ec);
        if (ec) return base::errorf("proxy address {} holds no IPv6 address in its brackets", base::quote(authority));
    }
    // The number is used for the check alone. The port stays a string in the result, the form
    // join_host_port is given later.
    uint16_t port = 0;
    if (!parse_port(p.port, port, false))
        return base::errorf("proxy port {} is not a number from 1 to 65535", base::quote(p.port));

    // Measured after decoding, so "%41" counts as one byte, matching what goes on the wire.
    if (p.user.size() > kMaxCredential) return base::errorf("proxy user name is longer than 255 bytes");
    if (p.password.size() > kMaxCredential) return base::errorf("proxy password is longer than 255 bytes");
    if (p.user.empty() && !p.password.empty()) return base::errorf("proxy password comes without a user name");
    switch (p.kind) {
        case UpstreamProxy::Kind::kSocks5:
            // RFC 1929 has no empty password.
            if (!p.user.empty() && p.password.empty())
                return base::errorf("socks5 proxy user name comes without a password");
            break;
        case UpstreamProxy::Kind::kSocks4a:
            if (has_password) return base::errorf("socks4a proxy takes a user id only, no password");
            // A NUL ends the user id in the SOCKS4a request, so one inside it, possible through
            // "%00", would cut the id short and shift the fields behind it.
            if (p.user.find('\0') != std::string::npos) return base::errorf("socks4a proxy user id holds a NUL byte");
            break;
        case UpstreamProxy::Kind::kHttp: break;
    }
    return p;
}

asio::awaitable<base::Error> proxy_handshake(base::Stream& conn, const UpstreamProxy& proxy, std::string_view address) {
    // Parsed for HTTP too, although that branch does not use the result: a malformed address then
    // fails before any byte is sent, whatever the proxy kind. The target lives in this frame while
    // the SOCKS coroutines refer to it.
    auto target = parse_target(address);
    if (!target.ok()) co_return base::wrapf(target.error(), "{}: {}", proxy_name(proxy), target.error());
    switch (proxy.kind) {
        case UpstreamProxy::Kind::kSocks5: co_return co_await socks5_handshake(conn, proxy, *target, address);
        case UpstreamProxy::Kind::kSocks4a: co_return co_await socks4a_handshake(conn, proxy, *target, address);
        case UpstreamProxy::Kind::kHttp: co_return co_await http_handshake(conn, proxy, address);
    }
    co_return base::errorf("{}: unknown kind", proxy_name(proxy));
}

namespace {

// The dial's state comes in as parameters: the closure that calls this may
// be gone before the dial ends.
asio::awaitable<base::Result<base::StreamPtr>> dial_via(UpstreamProxy proxy, base::DialFunc direct,
                                                        std::chrono::steady_clock::duration timeout,
                                                        std::string network, std::string address) {
    // Checked before connecting, so an unsupported network costs the proxy no connection.
    if (network != "tcp")
        co_return base::errorf("{}: cannot carry network {}, only tcp", proxy_name(proxy), base::quote(network));
    // The connect runs under whatever limit `direct` has; `timeout` starts counting only once the
    // connection stands. The original error is wrapped, so callers can still recognise it.
    auto conn = co_await direct("tcp", base::join_host_port(proxy.host, proxy.port));
    if (!conn.ok()) co_return base::wrapf(conn.error(), "{}: {}", proxy_name(proxy), conn.error());
    base::StreamPtr s = std::move(conn.value());
    // One absolute deadline covers the whole exchange, so a proxy that trickles out its reply
    // gains no extra time per read.
    s->set_deadline(std::chrono::steady_clock::now() + timeout);
    if (auto err = co_await proxy_handshake(*s, proxy, address)) {
        // After a failed exchange the stream may stop in the middle of a reply, so it is closed
        // and not handed on.
        s->close();
        co_return err;
    }
    // Without this the proxy deadline would stay on the stream and later cut into the obfs4
    // handshake or the traffic after it.
    s->set_deadline(std::nullopt);
    co_return s;
}

}  // namespace

base::DialFunc via_upstream_proxy(UpstreamProxy proxy, base::DialFunc direct,
                                  std::chrono::steady_clock::duration timeout) {
    // The closure can be called repeatedly: its captures are const inside the call, so `proxy` and
    // `direct` are copied into each dial while the two strings are moved.
    return [proxy = std::move(proxy), direct = std::move(direct), timeout](std::string network, std::string address) {
        return dial_via(proxy, direct, timeout, std::move(network), std::move(address));
    };
}

}  // namespace bridge
