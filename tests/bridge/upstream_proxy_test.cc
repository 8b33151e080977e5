// The upstream proxy's URL forms and its three handshakes, byte by byte:
// what we send for each kind of target and credential, and what we make of
// every kind of answer a proxy can give.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <thread>

#include "base/runtime.h"
#include "base/tcp.h"
#include "bridge/carrier.h"
#include "bridge/dialer.h"
#include "bridge/upstream_proxy.h"
#include "support/memory_stream.h"

namespace {

using namespace std::chrono_literals;
using bridge::UpstreamProxy;
using Kind = bridge::UpstreamProxy::Kind;
using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ParseUpstreamProxy, TorsForms) {
    struct Row {
        std::string url;
        Kind kind;
        std::string host, port, user, password;
    };
    const Row rows[] = {
        {"socks5://198.51.100.1:8000", Kind::kSocks5, "198.51.100.1", "8000", "", ""},
        {"socks5://tor:test1234@198.51.100.1:8000", Kind::kSocks5, "198.51.100.1", "8000", "tor", "test1234"},
        {"socks4a://198.51.100.2:8001", Kind::kSocks4a, "198.51.100.2", "8001", "", ""},
        {"socks4a://someone@198.51.100.2:8001", Kind::kSocks4a, "198.51.100.2", "8001", "someone", ""},
        {"http://198.51.100.3:443", Kind::kHttp, "198.51.100.3", "443", "", ""},
        {"http://198.51.100.3:443/", Kind::kHttp, "198.51.100.3", "443", "", ""},
        {"http://bob@proxy.example:3128", Kind::kHttp, "proxy.example", "3128", "bob", ""},
        {"http://bob:pa55@proxy.example:3128", Kind::kHttp, "proxy.example", "3128", "bob", "pa55"},
        {"SOCKS5://[::1]:1080", Kind::kSocks5, "::1", "1080", "", ""},
        {"socks5://[2001:db8::7]:65535", Kind::kSocks5, "2001:db8::7", "65535", "", ""},
        // Percent escapes stand for the characters a URL cannot hold bare;
        // the password may hold colons and at-signs once decoded.
        {"socks5://us%40er:p%3Ass%2540@10.0.0.1:1", Kind::kSocks5, "10.0.0.1", "1", "us@er", "p:ss%40"},
        {"http://a:b:c@h:1", Kind::kHttp, "h", "1", "a", "b:c"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        auto p = bridge::parse_upstream_proxy(r.url);
        ASSERT_TRUE(p.ok()) << p.error().text();
        EXPECT_EQ(p->kind, r.kind);
        EXPECT_EQ(p->host, r.host);
        EXPECT_EQ(p->port, r.port);
        EXPECT_EQ(p->user, r.user);
        EXPECT_EQ(p->password, r.password);
    }
}

TEST(ParseUpstreamProxy, RefusedFormsSayWhatIsWrongWithoutThePassword) {
    const std::string long_name(256, 'u');
    struct Row {
        std::string url, error;
    };
    const Row rows[] = {
        {"198.51.100.1:8000", "proxy URL has no scheme:// in front"},
        {"socks4://198.51.100.1:8000", R"(proxy scheme "socks4" is not supported (socks5, socks4a or http))"},
        {"https://198.51.100.1:443", R"(proxy scheme "https" is not supported (socks5, socks4a or http))"},
        {"socks5://198.51.100.1",
         R"(proxy address "198.51.100.1" is not host:port (an IPv6 address goes in brackets))"},
        {"socks5://::1:1080", R"(proxy address "::1:1080" is not host:port (an IPv6 address goes in brackets))"},
        {"socks5://[1.2.3.4]:1080", R"(proxy address "[1.2.3.4]:1080" holds no IPv6 address in its brackets)"},
        {"socks5://:1080", R"(proxy address ":1080" has no host)"},
        {"socks5://h:0", R"(proxy port "0" is not a number from 1 to 65535)"},
        {"socks5://h:65536", R"(proxy port "65536" is not a number from 1 to 65535)"},
        {"socks5://h:socks", R"(proxy port "socks" is not a number from 1 to 65535)"},
        {"socks5://h:", R"(proxy port "" is not a number from 1 to 65535)"},
        {"socks5://h:1/path", "proxy URL has a path, query or fragment after host:port"},
        {"http://h:1?x=1", "proxy URL has a path, query or fragment after host:port"},
        {"socks5://u%4:secret@h:1", "proxy user name has a broken percent escape"},
        {"socks5://u:secre%zz@h:1", "proxy password has a broken percent escape"},
        {"socks5://u:secret%@h:1", "proxy password has a broken percent escape"},
        {"socks5://" + long_name + ":secret@h:1", "proxy user name is longer than 255 bytes"},
        {"socks5://u:" + long_name + "@h:1", "proxy password is longer than 255 bytes"},
        {"http://:secret@h:1", "proxy password comes without a user name"},
        {"socks5://u@h:1", "socks5 proxy user name comes without a password"},
        {"socks5://u:@h:1", "socks5 proxy user name comes without a password"},
        {"socks4a://u:secret@h:1", "socks4a proxy takes a user id only, no password"},
        {"socks4a://u%00x@h:1", "socks4a proxy user id holds a NUL byte"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        auto p = bridge::parse_upstream_proxy(r.url);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().text(), r.error);
        EXPECT_EQ(p.error().text().find("secret"), std::string::npos);
    }
}

UpstreamProxy proxy(Kind kind, std::string user = "", std::string password = "") {
    return UpstreamProxy{kind, "127.0.0.1", "1080", std::move(user), std::move(password)};
}

// What may follow the reply on the stream: the bridge's own first bytes.
const Bytes kAfter = text("after the reply");

struct HandshakeRow {
    std::string name;
    UpstreamProxy proxy;
    std::string address;
    std::vector<Bytes> reply;  // chunks as the proxy sends them
    Bytes request;             // everything we must have written
    const base::Error* kind;   // nullptr: the proxy said yes
    std::string error;
};

// For the rows whose error has no name of its own: a target the proxy
// cannot be asked for.
const base::Error kUnnamed;

void run(const HandshakeRow& r) {
    SCOPED_TRACE(r.name);
    auto reply = r.reply;
    if (!r.kind) reply.push_back(kAfter);
    auto conn = std::make_shared<testsupport::MemoryStream>(reply);
    base::Error err = base::block_on(bridge::proxy_handshake(*conn, r.proxy, r.address));
    EXPECT_EQ(conn->written, r.request);
    if (!r.kind) {
        ASSERT_FALSE(err) << err.text();
        // Nothing behind the reply was taken off the stream.
        Bytes rest(kAfter.size());
        EXPECT_FALSE(base::block_on(base::read_full(*conn, rest)));
        EXPECT_EQ(rest, kAfter);
        return;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), r.error);
    if (r.kind != &kUnnamed) {
        EXPECT_TRUE(base::is(err, *r.kind)) << err.text();
    }
}

const Bytes kSocks5NoAuth = {5, 1, 0};
const Bytes kSocks5Either = {5, 2, 0, 2};
const Bytes kToLoopback443 = {5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xbb};
const Bytes kBoundV4 = {5, 0, 0, 1, 10, 0, 0, 9, 0x30, 0x39};

TEST(ProxyHandshake, Socks5) {
    const auto& refused = bridge::ErrProxyRefused();
    const auto& malformed = bridge::ErrProxyMalformedReply();
    const auto& cut = base::ErrUnexpectedEOF();
    const std::string name = "socks5 proxy 127.0.0.1:1080";
    std::vector<HandshakeRow> rows = {
        {"no credentials, IPv4 target",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {{5, 0}, kBoundV4},
         kSocks5NoAuth + kToLoopback443,
         nullptr,
         ""},
        {"reply in single bytes",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {{5}, {0}, {5}, {0}, {0}, {1}, {10}, {0}, {0}, {9}, {0x30}, {0x39}},
         kSocks5NoAuth + kToLoopback443,
         nullptr,
         ""},
        {"credentials, name target, bound name",
         proxy(Kind::kSocks5, "tor", "test1234"),
         "bridge.example:9001",
         {{5, 2}, {1, 0}, Bytes{5, 0, 0, 3, 3} + text("abc") + Bytes{0, 80}},
         kSocks5Either + Bytes{1, 3} + text("tor") + Bytes{8} + text("test1234") + Bytes{5, 1, 0, 3, 14} +
             text("bridge.example") + Bytes{0x23, 0x29},
         nullptr,
         ""},
        {"credentials offered, proxy needs none",
         proxy(Kind::kSocks5, "tor", "test1234"),
         "127.0.0.1:443",
         {{5, 0}, kBoundV4},
         kSocks5Either + kToLoopback443,
         nullptr,
         ""},
        {"IPv6 target, bound IPv6",
         proxy(Kind::kSocks5),
         "[2001:db8::1]:80",
         {{5, 0}, Bytes{5, 0, 0, 4} + Bytes(16, 0xfe) + Bytes{0, 1}},
         kSocks5NoAuth + Bytes{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
         nullptr,
         ""},
        {"no acceptable method",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {{5, 0xff}},
         kSocks5NoAuth,
         &refused,
         name + " accepts none of the offered authentication methods (reply 255)"},
        {"credentials rejected",
         proxy(Kind::kSocks5, "tor", "wrong"),
         "127.0.0.1:443",
         {{5, 2}, {1, 1}},
         kSocks5Either + Bytes{1, 3} + text("tor") + Bytes{5} + text("wrong"),
         &refused,
         name + " rejected the user name and password (status 1)"},
        {"wrong version in the method reply",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {{4, 0}},
         kSocks5NoAuth,
         &malformed,
         name + ": malformed reply: version 4 where 5 belongs"},
        {"HTTP proxy answering",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {text("HTTP/1.1 400 Bad Request\r\n")},
         kSocks5NoAuth,
         &malformed,
         name + ": malformed reply: version 72 where 5 belongs"},
        {"method not offered",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {{5, 2}},
         kSocks5NoAuth,
         &malformed,
         name + ": malformed reply: chose authentication method 2, which was not offered"},
        {"wrong authentication version",
         proxy(Kind::kSocks5, "tor", "x"),
         "127.0.0.1:443",
         {{5, 2}, {5, 0}},
         kSocks5Either + Bytes{1, 3} + text("tor") + Bytes{1} + text("x"),
         &malformed,
         name + ": malformed reply: authentication reply version 5 where 1 belongs"},
        {"wrong version in the connect reply",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {{5, 0}, {4, 0, 0, 1}},
         kSocks5NoAuth + kToLoopback443,
         &malformed,
         name + ": malformed reply: version 4 where 5 belongs"},
        {"unknown address type",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {{5, 0}, {5, 0, 0, 2, 0, 0}},
         kSocks5NoAuth + kToLoopback443,
         &malformed,
         name + ": malformed reply: address type 2"},
        {"cut inside the method reply",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {{5}},
         kSocks5NoAuth,
         &cut,
         name + ": reading its reply: unexpected EOF"},
        {"closed before any reply",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {},
         kSocks5NoAuth,
         &base::ErrEOF(),
         name + ": reading its reply: EOF"},
        {"cut inside the bound address",
         proxy(Kind::kSocks5),
         "127.0.0.1:443",
         {{5, 0}, {5, 0, 0, 1, 10, 0}},
         kSocks5NoAuth + kToLoopback443,
         &cut,
         name + ": reading its reply: unexpected EOF"},
        {"cut inside the authentication reply",
         proxy(Kind::kSocks5, "u", "p"),
         "127.0.0.1:443",
         {{5, 2}, {1}},
         kSocks5Either + Bytes{1, 1, 'u', 1, 'p'},
         &cut,
         name + ": reading its reply: unexpected EOF"},
    };
    const char* codes[] = {"",
                           "general SOCKS server failure",
                           "connection not allowed by ruleset",
                           "network unreachable",
                           "host unreachable",
                           "connection refused",
                           "TTL expired",
                           "command not supported",
                           "address type not supported",
                           "unassigned code"};
    // A target that cannot be put into a request is refused before the
    // first byte goes out.
    const std::string long_name(256, 'n');
    rows.push_back({"name longer than 255 bytes",
                    proxy(Kind::kSocks5, "u", "p"),
                    long_name + ":443",
                    {},
                    {},
                    &kUnnamed,
                    fmt::format("{}: host name of {}:443 is longer than 255 bytes", name, long_name)});
    rows.push_back({"target without port",
                    proxy(Kind::kSocks5),
                    "bridge.example",
                    {},
                    {},
                    &kUnnamed,
                    name + ": address bridge.example has no port"});
    rows.push_back({"target with a named port",
                    proxy(Kind::kSocks5),
                    "bridge.example:https",
                    {},
                    {},
                    &kUnnamed,
                    name + ": address bridge.example:https has no numeric port"});
    for (uint8_t code = 1; code <= 9; ++code) {
        rows.push_back({"refusal " + std::to_string(code),
                        proxy(Kind::kSocks5),
                        "127.0.0.1:443",
                        {{5, 0}, {5, code, 0, 1, 0, 0, 0, 0, 0, 0}},
                        kSocks5NoAuth + kToLoopback443,
                        &refused,
                        fmt::format("{} refused 127.0.0.1:443: reply {}, {}", name, code, codes[code])});
    }
    for (const auto& r : rows) run(r);
}

TEST(ProxyHandshake, Socks4a) {
    const auto& refused = bridge::ErrProxyRefused();
    const auto& malformed = bridge::ErrProxyMalformedReply();
    const std::string name = "socks4a proxy 127.0.0.1:1080";
    const Bytes granted = {0, 90, 0, 0, 0, 0, 0, 0};
    const Bytes to_loopback = {4, 1, 0x01, 0xbb, 127, 0, 0, 1, 0};
    std::vector<HandshakeRow> rows = {
        // An address the client has is sent the SOCKS4 way.
        {"IPv4 target", proxy(Kind::kSocks4a), "127.0.0.1:443", {granted}, to_loopback, nullptr, ""},
        {"IPv4 target with a user id",
         proxy(Kind::kSocks4a, "me"),
         "10.1.2.3:80",
         {{0, 90}, {1, 2, 3, 4, 5, 6}},
         Bytes{4, 1, 0, 80, 10, 1, 2, 3, 'm', 'e', 0},
         nullptr,
         ""},
        {"name target",
         proxy(Kind::kSocks4a, "me"),
         "bridge.example:9001",
         {granted},
         Bytes{4, 1, 0x23, 0x29, 0, 0, 0, 1, 'm', 'e', 0} + text("bridge.example") + Bytes{0},
         nullptr,
         ""},
        {"refusal 91",
         proxy(Kind::kSocks4a),
         "127.0.0.1:443",
         {{0, 91, 0, 0, 0, 0, 0, 0}},
         to_loopback,
         &refused,
         name + " refused 127.0.0.1:443: reply 91, request rejected or failed"},
        {"refusal 92",
         proxy(Kind::kSocks4a),
         "127.0.0.1:443",
         {{0, 92, 0, 0, 0, 0, 0, 0}},
         to_loopback,
         &refused,
         name + " refused 127.0.0.1:443: reply 92, cannot reach the client's identd"},
        {"refusal 93",
         proxy(Kind::kSocks4a),
         "127.0.0.1:443",
         {{0, 93, 0, 0, 0, 0, 0, 0}},
         to_loopback,
         &refused,
         name + " refused 127.0.0.1:443: reply 93, identd reports a different user id"},
        {"unknown code",
         proxy(Kind::kSocks4a),
         "127.0.0.1:443",
         {{0, 94, 0, 0, 0, 0, 0, 0}},
         to_loopback,
         &malformed,
         name + ": malformed reply: reply code 94 is none of 90 to 93"},
        {"wrong version",
         proxy(Kind::kSocks4a),
         "127.0.0.1:443",
         {{4, 90, 0, 0, 0, 0, 0, 0}},
         to_loopback,
         &malformed,
         name + ": malformed reply: version 4 where 0 belongs"},
        {"SOCKS5 proxy answering",
         proxy(Kind::kSocks4a),
         "127.0.0.1:443",
         {{5, 0xff}},
         to_loopback,
         &base::ErrUnexpectedEOF(),
         name + ": reading its reply: unexpected EOF"},
        {"cut short",
         proxy(Kind::kSocks4a),
         "127.0.0.1:443",
         {{0, 90, 0, 0, 0}},
         to_loopback,
         &base::ErrUnexpectedEOF(),
         name + ": reading its reply: unexpected EOF"},
    };
    // SOCKS4 has no room for an IPv6 address: refused before anything is sent.
    rows.push_back({"IPv6 target",
                    proxy(Kind::kSocks4a),
                    "[::1]:443",
                    {granted},
                    {},
                    &kUnnamed,
                    name + ": SOCKS4a cannot carry the IPv6 address [::1]:443"});
    for (const auto& r : rows) run(r);
}

TEST(ProxyHandshake, HttpConnect) {
    const auto& refused = bridge::ErrProxyRefused();
    const auto& malformed = bridge::ErrProxyMalformedReply();
    const std::string name = "http proxy 127.0.0.1:1080";
    const Bytes plain = text("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
    std::vector<HandshakeRow> rows = {
        {"200 with fields",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {text("HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n")},
         plain,
         nullptr,
         ""},
        // A 2xx reply to CONNECT has no body, whatever Content-Length says.
        {"200 with a length field, bare line feeds",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {text("HTTP/1.0 200\nContent-Length: 12\n\n")},
         plain,
         nullptr,
         ""},
        {"interim 100 first",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {text("HTTP/1.1 100 Continue\r\n\r\n"), text("HTTP/1.1 204 No Content\r\n\r\n")},
         plain,
         nullptr,
         ""},
        {"Basic credentials, IPv6 target",
         proxy(Kind::kHttp, "bob", "pa:55"),
         "[::1]:9001",
         {text("HTTP/1.1 200 OK\r\n\r\n")},
         text("CONNECT [::1]:9001 HTTP/1.1\r\nHost: [::1]:9001\r\nProxy-Authorization: Basic Ym9iOnBhOjU1\r\n\r\n"),
         nullptr,
         ""},
        {"user without password",
         proxy(Kind::kHttp, "al"),
         "h.example:1",
         {text("HTTP/1.1 200 OK\r\n\r\n")},
         text("CONNECT h.example:1 HTTP/1.1\r\nHost: h.example:1\r\nProxy-Authorization: Basic YWw6\r\n\r\n"),
         nullptr,
         ""},
        {"407",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {text("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")},
         plain,
         &refused,
         name + R"( refused 127.0.0.1:443: status 407 "Proxy Authentication Required")"},
        {"403 without reason",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {text("HTTP/1.1 403\r\n")},
         plain,
         &refused,
         name + R"( refused 127.0.0.1:443: status 403 "")"},
        {"502",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {text("HTTP/1.1 502 Bad Gateway\r\n\r\n")},
         plain,
         &refused,
         name + R"( refused 127.0.0.1:443: status 502 "Bad Gateway")"},
        {"HTTP/2 status line",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {text("HTTP/2 200\r\n\r\n")},
         plain,
         &malformed,
         name + R"(: malformed reply: status line "HTTP/2 200" is not HTTP/1.x)"},
        {"SOCKS5 proxy answering",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {{5, 0xff, '\n'}},
         plain,
         &malformed,
         name + R"(: malformed reply: status line "\x05\xff" is not HTTP/1.x)"},
        {"cut inside the fields",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {text("HTTP/1.1 200 OK\r\nVia: x\r\n")},
         plain,
         &base::ErrUnexpectedEOF(),
         name + ": reading its reply: unexpected EOF"},
        {"endless fields",
         proxy(Kind::kHttp),
         "127.0.0.1:443",
         {text("HTTP/1.1 200 OK\r\n"), text("X: " + std::string(20000, 'y'))},
         plain,
         &malformed,
         name + ": malformed reply: reply longer than 16384 bytes"},
    };
    for (const auto& r : rows) run(r);
}

// A listener that accepts and then says nothing, as a proxy that hangs would.
struct SilentProxy {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket held{io};
    std::thread thread;
    SilentProxy() {
        acceptor.async_accept(held, [](std::error_code) {});
        thread = std::thread([this] { io.run(); });
    }
    ~SilentProxy() {
        asio::post(io, [this] {
            held.close();
            acceptor.close();
        });
        thread.join();
    }
    std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
};

base::DialFunc direct_tcp() {
    return [](std::string network, std::string address) -> asio::awaitable<base::Result<base::StreamPtr>> {
        auto c = co_await base::dial_tcp(base::Context::background(), network, address);
        if (!c.ok()) co_return c.error();
        co_return base::StreamPtr(c.value());
    };
}

TEST(ViaUpstreamProxy, ASilentProxyTimesOutAndTheConnectErrorKeepsItsCause) {
    SilentProxy silent;
    UpstreamProxy p{Kind::kSocks5, "127.0.0.1", silent.port(), "", ""};
    auto dial = bridge::via_upstream_proxy(p, direct_tcp(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto r = base::block_on(dial("tcp", "127.0.0.1:443"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), base::ErrTimeout())) << r.error().text();
    EXPECT_EQ(r.error().text(), "socks5 proxy 127.0.0.1:" + silent.port() + ": reading its reply: i/o timeout");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);

    // Only TCP goes through a proxy.
    auto udp = base::block_on(dial("udp", "127.0.0.1:443"));
    EXPECT_EQ(udp.error().text(),
              "socks5 proxy 127.0.0.1:" + silent.port() + R"(: cannot carry network "udp", only tcp)");

    // A failed connect to the proxy stays recognisable as the direct dial's error.
    static const base::Error& kDirectFailed = base::named_error(base::Error::make("no route"));
    auto failing = bridge::via_upstream_proxy(
        p, [](std::string, std::string) -> asio::awaitable<base::Result<base::StreamPtr>> { co_return kDirectFailed; });
    auto f = base::block_on(failing("tcp", "127.0.0.1:443"));
    EXPECT_TRUE(base::is(f.error(), kDirectFailed));
    EXPECT_EQ(f.error().text(), "socks5 proxy 127.0.0.1:" + silent.port() + ": no route");
}

// Records the deadlines it is given, to see what a dial leaves behind.
struct DeadlineStream : testsupport::MemoryStream {
    using MemoryStream::MemoryStream;
    std::vector<base::Deadline> deadlines;
    void set_read_deadline(base::Deadline d) override { deadlines.push_back(d); }
};

TEST(ViaUpstreamProxy, TheExchangeIsBoundedAndTheStreamLeftWithoutDeadline) {
    auto conn = std::make_shared<DeadlineStream>(std::vector<Bytes>{{5, 0}, kBoundV4});
    std::vector<std::pair<std::string, std::string>> calls;
    auto dial = bridge::via_upstream_proxy(
        UpstreamProxy{Kind::kSocks5, "::1", "1080", "", ""},
        [&](std::string network, std::string address) -> asio::awaitable<base::Result<base::StreamPtr>> {
            calls.emplace_back(network, address);
            co_return base::StreamPtr(conn);
        },
        7s);
    auto before = std::chrono::steady_clock::now();
    auto r = base::block_on(dial("tcp", "127.0.0.1:443"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), conn);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("tcp"), std::string("[::1]:1080")));
    EXPECT_EQ(conn->written, kSocks5NoAuth + kToLoopback443);
    ASSERT_EQ(conn->deadlines.size(), 2u);
    ASSERT_TRUE(conn->deadlines[0]);
    EXPECT_GE(*conn->deadlines[0] - before, 6s);
    EXPECT_LE(*conn->deadlines[0] - before, 8s);
    EXPECT_FALSE(conn->deadlines[1]);
    EXPECT_FALSE(conn->closed);
}

TEST(ViaUpstreamProxy, KcpCannotGoThroughAProxy) {
    EXPECT_FALSE(bridge::upstream_proxy_fits(bridge::Carrier::kTcp));
    EXPECT_TRUE(base::is(bridge::upstream_proxy_fits(bridge::Carrier::kKcp), bridge::ErrProxyNeedsTcp()));

    // A dialer set up with both refuses every dial before it opens anything.
    auto d = bridge::new_dialer_from_cert(bridge::pack_cert({}, {}));
    ASSERT_TRUE(d.ok());
    int carrier_calls = 0;
    d.value()->carrier_dial = [&](std::string, std::string) -> asio::awaitable<base::Result<base::StreamPtr>> {
        ++carrier_calls;
        co_return base::Error::make("must not be called");
    };
    d.value()->upstream_proxy = proxy(Kind::kSocks5);
    auto r = base::block_on(d.value()->dial("tcp", "127.0.0.1:443"));
    EXPECT_TRUE(base::is(r.error(), bridge::ErrProxyNeedsTcp())) << r.error().text();
    EXPECT_EQ(carrier_calls, 0);
}

}  // namespace
