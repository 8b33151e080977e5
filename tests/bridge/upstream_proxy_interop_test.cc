// The dialer through real proxies on loopback to Debian's obfs4proxy:
// microsocks (SOCKS5, with and without RFC 1929 credentials), Dante (SOCKS4
// and SOCKS5) and tinyproxy (HTTP CONNECT with Basic credentials). Bytes must
// come back byte-exact through proxy and obfs4, and each proxy's refusals
// must come back as refusals naming the proxy and its code.
#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "base/runtime.h"
#include "bridge/dialer.h"
#include "bridge/upstream_proxy.h"
#include "peers/obfs4_server.h"
#include "peers/proxies.h"
#include "support/echo.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using testpeers::dante;
using testpeers::microsocks;
using testpeers::microsocks_with_password;
using testpeers::ProxyPeer;
using testpeers::tinyproxy;

class ThroughProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        echo = new testsupport::TcpEcho();
        server = new testpeers::Obfs4Server(echo->address());
    }
    static void TearDownTestSuite() {
        delete server;
        delete echo;
    }
    void SetUp() override { ASSERT_TRUE(server->ok()) << server->error(); }

    static std::shared_ptr<bridge::Dialer> dialer_via(const std::string& url) {
        auto d = bridge::new_dialer_from_cert(server->cert());
        EXPECT_TRUE(d.ok()) << d.error().text();
        auto p = bridge::parse_upstream_proxy(url);
        EXPECT_TRUE(p.ok()) << p.error().text();
        d.value()->upstream_proxy = p.value();
        return d.value();
    }

    static testsupport::TcpEcho* echo;
    static testpeers::Obfs4Server* server;
};
testsupport::TcpEcho* ThroughProxy::echo = nullptr;
testpeers::Obfs4Server* ThroughProxy::server = nullptr;

// Sends `data` in uneven writes while reading the echo back; the digest of
// what came back.
asio::awaitable<base::Result<testsupport::Sha256>> echo_through(base::StreamPtr stream,
                                                                const std::vector<uint8_t>& data) {
    auto writer = [&]() -> asio::awaitable<base::Error> {
        size_t off = 0, step = 1;
        while (off < data.size()) {
            size_t n = std::min(data.size() - off, (step * 7919) % 70000 + 1);
            auto w = co_await stream->write(std::span<const uint8_t>(data.data() + off, n));
            if (!w.ok()) co_return w.error();
            off += n;
            step++;
        }
        co_return base::Error();
    };
    testsupport::Sha256 back{};
    auto reader = [&]() -> asio::awaitable<base::Error> {
        crypto_hash_sha256_state h;
        crypto_hash_sha256_init(&h);
        std::vector<uint8_t> buf(50000);
        size_t got = 0;
        while (got < data.size()) {
            auto r = co_await stream->read(buf);
            if (!r.ok()) co_return r.error();
            crypto_hash_sha256_update(&h, buf.data(), r.value());
            got += r.value();
        }
        crypto_hash_sha256_final(&h, back.data());
        co_return got == data.size() ? base::Error() : base::errorf("read {} bytes past the end", got - data.size());
    };
    auto [we, re] = co_await (writer() && reader());
    if (we) co_return we;
    if (re) co_return re;
    co_return back;
}

TEST_F(ThroughProxy, EachKindCarriesTheBridgeByteExact) {
    struct Row {
        std::string name;
        testpeers::ProxyArgv peer;
        std::string url_form;  // {} is the proxy's port
    };
    const Row rows[] = {
        {"socks5, microsocks", microsocks, "socks5://127.0.0.1:{}"},
        // The password holds a colon and an at-sign, percent-encoded in the URL.
        {"socks5 with credentials, microsocks", microsocks_with_password, "socks5://alice:s3cr%3Aet%40@127.0.0.1:{}"},
        {"socks5, dante", dante, "socks5://127.0.0.1:{}"},
        // The bridge's address is a literal: SOCKS4a sends it the SOCKS4 way.
        {"socks4a, dante", dante, "socks4a://someone@127.0.0.1:{}"},
        {"http with credentials, tinyproxy", tinyproxy, "http://bob:pa55@127.0.0.1:{}/"},
    };
    std::vector<uint8_t> data(4u << 20);
    uint8_t seed[randombytes_SEEDBYTES] = {13};
    randombytes_buf_deterministic(data.data(), data.size(), seed);
    testsupport::Sha256 sent;
    crypto_hash_sha256(sent.data(), data.data(), data.size());

    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyPeer proxy(r.peer);
        ASSERT_TRUE(proxy.up()) << proxy.log();
        auto d = dialer_via(fmt::format(fmt::runtime(r.url_form), proxy.port()));
        auto s = base::block_on(d->dial("tcp", server->address()));
        ASSERT_TRUE(s.ok()) << s.error().text() << "\n" << proxy.log();
        // The obfs4 stream runs over the proxy's connection, not the bridge's.
        EXPECT_EQ(std::to_string(s.value()->remote_addr().port), proxy.port());
        auto back = base::block_on(echo_through(s.value(), data));
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(back.value(), sent);
        s.value()->close();
    }
}

TEST_F(ThroughProxy, RefusalsOfRealProxiesNameTheProxyAndItsCode) {
    // A loopback port nothing listens on, for the proxies to fail to reach.
    std::string closed = "127.0.0.1:" + std::to_string(testsupport::free_port());
    struct Row {
        std::string name;
        testpeers::ProxyArgv peer;
        std::string url_form;
        std::string target;  // empty: the bridge
        std::string error;   // {0} is the proxy's port, {1} the target
    };
    const Row rows[] = {
        {"socks5 without the credentials it wants", microsocks_with_password, "socks5://127.0.0.1:{}", "",
         "socks5 proxy 127.0.0.1:{0} accepts none of the offered authentication methods (reply 255)"},
        {"socks5 with a wrong password", microsocks_with_password, "socks5://alice:wrong@127.0.0.1:{}", "",
         // RFC 1929 leaves the failure status open; microsocks says 2.
         "socks5 proxy 127.0.0.1:{0} rejected the user name and password (status 2)"},
        {"socks5 to a closed port", microsocks, "socks5://127.0.0.1:{}", closed,
         "socks5 proxy 127.0.0.1:{0} refused {1}: reply 5, connection refused"},
        {"socks4a name to a proxy without 4a", dante, "socks4a://127.0.0.1:{}",
         "localhost:" + std::to_string(server->port()),
         "socks4a proxy 127.0.0.1:{0} refused {1}: reply 91, request rejected or failed"},
        // tinyproxy asks for credentials with 407 but answers wrong ones with 401.
        {"http with a wrong password", tinyproxy, "http://bob:wrong@127.0.0.1:{}", "",
         R"(http proxy 127.0.0.1:{0} refused {1}: status 401 "Unauthorized")"},
        {"http without credentials", tinyproxy, "http://127.0.0.1:{}", "",
         R"(http proxy 127.0.0.1:{0} refused {1}: status 407 "Proxy Authentication Required")"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyPeer proxy(r.peer);
        ASSERT_TRUE(proxy.up()) << proxy.log();
        auto d = dialer_via(fmt::format(fmt::runtime(r.url_form), proxy.port()));
        std::string target = r.target.empty() ? server->address() : r.target;
        auto s = base::block_on(d->dial("tcp", target));
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(base::is(s.error(), bridge::ErrProxyRefused())) << s.error().text();
        EXPECT_EQ(s.error().text(), fmt::format(fmt::runtime(r.error), proxy.port(), target));
    }
}

}  // namespace
