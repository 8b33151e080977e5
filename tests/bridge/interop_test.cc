// The dialer against Debian's obfs4proxy, the obfs4 server real bridges run.
#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/runtime.h"
#include "bridge/dialer.h"
#include "peers/obfs4_server.h"
#include "support/echo.h"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// Echoes every connection back; remembers the SHA-256 of what the last
// finished connection sent it.
using EchoServer = testsupport::TcpEcho;
using Digest = testsupport::Sha256;

class Interop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        echo = new EchoServer();
        server = new testpeers::Obfs4Server(echo->address());
    }
    static void TearDownTestSuite() {
        delete server;
        delete echo;
    }
    void SetUp() override { ASSERT_TRUE(server->ok()) << server->error(); }

    std::shared_ptr<bridge::Dialer> dialer(const std::string& cert = "") {
        auto d = bridge::new_dialer_from_cert(cert.empty() ? server->cert() : cert);
        EXPECT_TRUE(d.ok()) << d.error().text();
        return d.value();
    }

    static EchoServer* echo;
    static testpeers::Obfs4Server* server;
};
EchoServer* Interop::echo = nullptr;
testpeers::Obfs4Server* Interop::server = nullptr;

// Writes `msg`, reads as many bytes back, closes.
asio::awaitable<base::Error> ping(bridge::Dialer& d, std::string address, std::string msg) {
    auto s = co_await d.dial("tcp", address);
    if (!s.ok()) co_return s.error();
    auto& st = *s.value();
    auto w = co_await st.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    if (!w.ok()) co_return w.error();
    std::string back(msg.size(), '\0');
    auto r = co_await base::read_full(st, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size()));
    st.close();
    if (r) co_return r;
    if (back != msg) co_return base::errorf("echo mismatch: sent {:?} got {:?}", msg, back);
    co_return base::Error();
}

TEST_F(Interop, BulkBothWays) {
    constexpr size_t kTotal = 32u << 20;
    auto d = dialer();
    auto s = base::block_on(d->dial("tcp", server->address()));
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto stream = s.value();

    uint8_t seed[randombytes_SEEDBYTES] = {42};
    std::vector<uint8_t> data(kTotal);
    randombytes_buf_deterministic(data.data(), data.size(), seed);
    Digest sent, back;
    crypto_hash_sha256(sent.data(), data.data(), data.size());

    auto started = std::chrono::steady_clock::now();
    auto err = base::block_on([&]() -> asio::awaitable<base::Error> {
        auto writer = [&]() -> asio::awaitable<base::Error> {
            // Writes of uneven sizes, so frames and writes never line up.
            size_t off = 0, step = 1;
            while (off < data.size()) {
                size_t n = std::min(data.size() - off, (step * 7919) % 200000 + 1);
                auto w = co_await stream->write(std::span<const uint8_t>(data.data() + off, n));
                if (!w.ok()) co_return w.error();
                off += n;
                step++;
            }
            co_return base::Error();
        };
        auto reader = [&]() -> asio::awaitable<base::Error> {
            crypto_hash_sha256_state h;
            crypto_hash_sha256_init(&h);
            std::vector<uint8_t> buf(50000);
            size_t got = 0;
            while (got < kTotal) {
                auto r = co_await stream->read(buf);
                if (!r.ok()) co_return r.error();
                crypto_hash_sha256_update(&h, buf.data(), r.value());
                got += r.value();
            }
            crypto_hash_sha256_final(&h, back.data());
            co_return got == kTotal ? base::Error() : base::errorf("read {} bytes past the end", got - kTotal);
        };
        auto [we, re] = co_await (writer() && reader());
        co_return we ? we : re;
    }());
    ASSERT_FALSE(err) << err.text();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("MiB_per_s_each_way", std::to_string(32 / secs));
    EXPECT_EQ(sent, back);
    stream->close();
    // The echo server saw exactly what we sent (its digest lands once the
    // server side has closed too).
    for (int i = 0; i < 200 && echo->last_digest() != sent; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(echo->last_digest(), sent);
}

TEST_F(Interop, SequentialDials) {
    auto d = dialer();
    for (int i = 0; i < 200; i++) {
        auto err = base::block_on(ping(*d, server->address(), "sequential " + std::to_string(i)));
        ASSERT_FALSE(err) << "dial " << i << ": " << err.text();
    }
}

TEST_F(Interop, ConcurrentDialsThroughOneDialer) {
    auto d = dialer();  // fresh: the first dials race to make its parts
    constexpr int kDials = 50;
    std::vector<base::Error> errs(kDials);
    base::block_on([&]() -> asio::awaitable<void> {
        std::atomic<int> left{kDials};
        asio::steady_timer done(base::io(), std::chrono::steady_clock::time_point::max());
        for (int i = 0; i < kDials; i++) {
            asio::co_spawn(
                base::io(),
                [&, i]() -> asio::awaitable<void> {
                    errs[static_cast<size_t>(i)] = co_await ping(
                        *d, server->address(), "concurrent " + std::to_string(i) + std::string(3000, 'x'));
                    if (--left == 0) done.cancel();
                },
                asio::detached);
        }
        std::error_code ec;
        co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }());
    for (int i = 0; i < kDials; i++)
        EXPECT_FALSE(errs[static_cast<size_t>(i)]) << i << ": " << errs[static_cast<size_t>(i)].text();
}

// Inter-arrival timing changes only how our frames are spread over writes;
// the bridge must read the same bytes.
TEST_F(Interop, IatModesAreUnderstood) {
    for (auto mode : {obfs4::IatMode::kEnabled, obfs4::IatMode::kParanoid}) {
        auto d = dialer();
        d->iat_mode = mode;
        EXPECT_EQ(d->pt_args().at("iat-mode"), std::vector<std::string>{std::to_string(static_cast<int>(mode))});
        auto err = base::block_on(
            ping(*d, server->address(), std::string(20000, 'i') + std::to_string(static_cast<int>(mode))));
        EXPECT_FALSE(err) << "iat-mode " << static_cast<int>(mode) << ": " << err.text();
    }
}

// A certificate of another bridge: the server finds no mark it knows and
// stays silent, so the handshake ends by its own deadline (or the server's
// delayed close), within 60 seconds, and the server keeps serving others.
TEST_F(Interop, OtherServersCertificateFailsInTheHandshake) {
    uint8_t raw[52];
    randombytes_buf(raw, sizeof raw);
    obfs4::NodeId id;
    obfs4::Key32 key;
    std::copy(raw, raw + 20, id.begin());
    std::copy(raw + 20, raw + 52, key.begin());
    auto d = dialer(bridge::pack_cert(id, key));
    auto before = std::chrono::steady_clock::now();
    auto s = base::block_on(d->dial("tcp", server->address()));
    auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::is(s.error(), base::ErrTimeout()) || base::is(s.error(), base::ErrEOF())) << s.error().text();
    EXPECT_EQ(s.error().text().rfind("obfs4 handshake: ", 0), 0u) << s.error().text();
    EXPECT_LE(took, 61s);
    EXPECT_FALSE(base::is(s.error(), bridge::ErrCannotDial()));

    auto err = base::block_on(ping(*dialer(), server->address(), "still serving"));
    EXPECT_FALSE(err) << err.text();
}

// Forwards to the bridge but holds the bridge's first reply back for
// `delay`, so a handshake takes at least that long.
class SlowForwarder {
public:
    SlowForwarder(std::string target_port, std::chrono::milliseconds delay)
        : acceptor_(base::io(), {asio::ip::make_address("127.0.0.1"), 0}),
          port_(std::move(target_port)),
          delay_(delay) {
        asio::co_spawn(base::io(), accept_loop(), asio::detached);
    }
    ~SlowForwarder() {
        base::block_on([this]() -> asio::awaitable<void> {
            std::error_code ec;
            acceptor_.close(ec);
            co_return;
        }());
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            std::error_code ec;
            auto sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(base::io(), forward(std::make_shared<tcp::socket>(std::move(sock)), port_, delay_),
                           asio::detached);
        }
    }
    static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                      std::chrono::milliseconds delay) {
        std::vector<uint8_t> buf(16384);
        bool first = true;
        for (;;) {
            std::error_code ec;
            size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            if (first && delay.count() > 0) {
                asio::steady_timer t(base::io(), delay);
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            first = false;
            co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        std::error_code ec;
        to->shutdown(tcp::socket::shutdown_send, ec);
    }
    static asio::awaitable<void> forward(std::shared_ptr<tcp::socket> client, std::string port,
                                         std::chrono::milliseconds delay) {
        auto upstream = std::make_shared<tcp::socket>(base::io());
        std::error_code ec;
        co_await upstream->async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))},
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await (pump(client, upstream, {}) && pump(upstream, client, delay));
    }

    tcp::acceptor acceptor_;
    std::string port_;
    std::chrono::milliseconds delay_;
};

// The context bounds the connect only: once connected, a handshake that
// outlasts it still completes.
TEST_F(Interop, ContextEndingDuringTheHandshakeDoesNotCutItShort) {
    SlowForwarder slow(std::to_string(server->port()), 1500ms);
    auto d = dialer();
    auto [ctx, cancel] = base::Context::with_timeout(base::Context::background(), 300ms, base::executor());
    auto before = std::chrono::steady_clock::now();
    auto s = base::block_on(d->dial_context(ctx, "tcp", slow.address()));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_TRUE(ctx->done());
    std::string msg = "after the context";
    auto st = s.value();
    auto err = base::block_on([&]() -> asio::awaitable<base::Error> {
        auto w = co_await st->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
        if (!w.ok()) co_return w.error();
        std::string back(msg.size(), '\0');
        co_return co_await base::read_full(*st,
                                           std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size()));
    }());
    EXPECT_FALSE(err) << err.text();
    st->close();
    cancel();
}

}  // namespace
