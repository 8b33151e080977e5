#include "base/tcp.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"

using namespace std::chrono_literals;

namespace {

// A listener on a free loopback port that accepts one connection.
struct Listener {
    asio::ip::tcp::acceptor acc{base::io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::string address() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
};

// A dialed stream and the listener's end of it; an error text if either failed.
asio::awaitable<std::string> connect_pair(Listener& l, std::shared_ptr<base::TcpStream>& s,
                                          asio::ip::tcp::socket& peer) {
    auto dialed = co_await base::dial_tcp(base::Context::background(), "tcp", l.address());
    if (!dialed.ok()) co_return dialed.error().text();
    peer = co_await l.acc.async_accept(asio::use_awaitable);
    s = dialed.value();
    co_return std::string();
}

}  // namespace

TEST(Tcp, ConnectRefusedIsReadable) {
    uint16_t port;
    {
        Listener l;
        port = l.acc.local_endpoint().port();
    }
    auto r = base::block_on(base::dial_tcp(base::Context::background(), "tcp", "127.0.0.1:" + std::to_string(port)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// Address literals connect without a lookup, names still go through the
// resolver, and a literal of the other family than the network asks for is
// refused rather than connected.
TEST(Tcp, DialLiteralsNamesAndFamilies) {
    Listener l;
    const std::string port = std::to_string(l.acc.local_endpoint().port());
    struct Case {
        const char* network;
        std::string address;
        bool connects;
    } cases[] = {
        {"tcp", "127.0.0.1:" + port, true},        {"tcp4", "127.0.0.1:" + port, true},
        {"tcp", "localhost:" + port, true},        {"tcp6", "127.0.0.1:" + port, false},
        {"tcp", "127.0.0.1:" + port + "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        auto r = base::block_on(base::dial_tcp(base::Context::background(), c.network, c.address));
        EXPECT_EQ(r.ok(), c.connects) << (r.ok() ? "connected" : r.error().text());
        if (r.ok()) {
            EXPECT_EQ(r.value()->remote_addr().text(), "127.0.0.1:" + port);
            auto peer = l.acc.accept();
        }
    }
}

TEST(Tcp, CancelledContextEndsDial) {
    auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
    cancel();
    auto r = base::block_on(base::dial_tcp(ctx, "tcp", "127.0.0.1:1"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), base::ErrCanceled()));
}

TEST(Tcp, ReadDeadlineMovedIntoThePastWakesPendingRead) {
    Listener l;
    auto result = base::block_on([&]() -> asio::awaitable<std::string> {
        std::shared_ptr<base::TcpStream> s;
        asio::ip::tcp::socket peer(base::io());
        if (auto err = co_await connect_pair(l, s, peer); !err.empty()) co_return err;
        s->set_read_deadline(base::Clock::now() + 10s);
        // Pull the deadline in while the read waits.
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        t.async_wait([s](std::error_code) { s->set_read_deadline(base::Clock::now() - 1s); });
        uint8_t buf[4];
        auto r = co_await s->read(buf);
        if (r.ok()) co_return std::string("read returned data");
        std::string first = r.error().text();
        // A moved deadline lets reads through again.
        s->set_read_deadline(std::nullopt);
        co_await asio::async_write(peer, asio::buffer("hi", 2), asio::use_awaitable);
        auto r2 = co_await s->read(buf);
        co_return first + "/" + (r2.ok() ? std::to_string(r2.value()) : r2.error().text());
    }());
    EXPECT_EQ(result, "i/o timeout/2");
}

// Small reads take what the socket holds and serve the reads behind them:
// every byte must still come out once and in order, whichever read, try_read
// or wait_readable asks next, and the end of the stream only after the bytes.
TEST(Tcp, SmallReadsReadAheadWithoutLosingBytes) {
    Listener l;
    auto result = base::block_on([&]() -> asio::awaitable<std::string> {
        std::shared_ptr<base::TcpStream> s;
        asio::ip::tcp::socket peer(base::io());
        if (auto err = co_await connect_pair(l, s, peer); !err.empty()) co_return err;
        std::string sent;
        for (int i = 0; i < 3000; i++) sent.push_back(static_cast<char>('a' + i % 23));
        co_await asio::async_write(peer, asio::buffer(sent), asio::use_awaitable);
        peer.shutdown(asio::socket_base::shutdown_send);
        std::string got;
        auto take = [&](const uint8_t* p, size_t n) { got.append(reinterpret_cast<const char*>(p), n); };
        // A SOCKS-like opening: field by field.
        for (size_t want : {1, 1, 1, 3, 1, 4, 2}) {
            std::vector<uint8_t> b(want);
            if (auto err = co_await base::read_full(*s, b)) co_return "field: " + err.text();
            take(b.data(), b.size());
        }
        if (s->buffered() == 0) co_return "nothing was read ahead";
        // What was read ahead is there to look at without waiting...
        if (auto err = co_await s->wait_readable()) co_return "wait: " + err.text();
        uint8_t two[2];
        auto t = s->try_read(two);
        if (!t.ok() || t.value() == 0) co_return "try_read found nothing";
        take(two, t.value());
        // ...and a large read takes the rest of it before the socket's bytes.
        std::vector<uint8_t> big(65536);
        for (;;) {
            auto r = co_await s->read(big);
            if (!r.ok()) {
                if (!base::is(r.error(), base::ErrEOF())) co_return "read: " + r.error().text();
                break;
            }
            take(big.data(), r.value());
        }
        co_return got == sent ? "ok" : "bytes differ: got " + std::to_string(got.size());
    }());
    EXPECT_EQ(result, "ok");
}

TEST(Context, TimeoutEndsAndChildrenFollowParent) {
    auto [parent, cancel] = base::Context::with_cancel(base::Context::background());
    auto [child, child_cancel] = base::Context::with_timeout(parent, 20ms, base::executor());
    auto [grandchild, gc_cancel] = base::Context::with_cancel(child);
    EXPECT_FALSE(grandchild->done());
    base::block_on(grandchild->wait());
    EXPECT_TRUE(base::is(child->err(), base::ErrDeadlineExceeded()));
    EXPECT_TRUE(base::is(grandchild->err(), base::ErrDeadlineExceeded()));
    EXPECT_FALSE(parent->done());
    cancel();
    EXPECT_TRUE(base::is(parent->err(), base::ErrCanceled()));
}
