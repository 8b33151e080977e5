// Many SOCKS5 clients at once through corvane-client and obfs4proxy to an
// echo server: each connection's bytes must come back intact and in order,
// whatever the others do.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "peers/obfs4_server.h"
#include "socks_e2e/chain.h"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a client can record which step failed.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One client's result, written by its coroutine through a pointer. An empty failure counts as
// success only together with done, because both fields start out that way for a client that never
// finishes.
struct Outcome {
    bool done = false;
    std::string failure;  // empty when the bytes came back intact
};

asio::awaitable<void> send_all(tcp::socket& s, const std::string& data) {
    constexpr size_t kChunk = 16 << 10;
    for (size_t off = 0; off < data.size(); off += kChunk) {
        // The last chunk may be shorter: 40000 bytes go out as 16384, 16384 and 7232.
        size_t n = std::min(kChunk, data.size() - off);
        auto [err, written] = co_await asio::async_write(s, asio::buffer(data.data() + off, n), kUseTuple);
        (void)written;
        if (err) co_return;  // the reader reports the shortfall
    }
}

// Leaves `into` at the length that really arrived, so the caller detects an early end of stream or
// an error by comparing sizes.
asio::awaitable<void> receive_all(tcp::socket& s, std::string& into, size_t want) {
    into.resize(want);
    size_t got = 0;
    while (got < want) {
        // A read may return fewer bytes than asked for. Each one continues at `got` and is capped
        // at what is still wanted, so the buffer cannot overrun.
        auto [err, n] = co_await s.async_read_some(asio::buffer(into.data() + got, want - got), kUseTuple);
        if (err) break;
        got += n;
    }
    into.resize(got);
}

// One client: SOCKS5 greeting and CONNECT to the bridge, then `data` out and
// back, both directions at once.
asio::awaitable<void> one_client(tcp::endpoint proxy, uint16_t bridge_port, std::string data, Outcome* out) {
    auto fail = [out](std::string why) {
        out->failure = std::move(why);
        out->done = true;
    };
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto [err] = co_await s.async_connect(proxy, kUseTuple); err) co_return fail("connect: " + err.message());
    // Greeting and request go out in one write, without waiting for the answer to the greeting.
    // The port is sent high byte first: 8080 becomes 31, 144.
    const std::array<uint8_t, 13> hello = {5,
                                           1,
                                           0,  // greeting: no authentication
                                           5,
                                           1,
                                           0,
                                           1,
                                           127,
                                           0,
                                           0,
                                           1,                                       // CONNECT 127.0.0.1
                                           static_cast<uint8_t>(bridge_port >> 8),  // port
                                           static_cast<uint8_t>(bridge_port & 0xff)};
    if (auto [err, n] = co_await asio::async_write(s, asio::buffer(hello), kUseTuple); err)
        co_return fail("write request: " + err.message());
    // Two octets answer the greeting and ten answer the CONNECT. async_read waits for all twelve,
    // so a proxy that closes sooner is reported as a read error.
    std::array<uint8_t, 12> replies{};
    if (auto [err, n] = co_await asio::async_read(s, asio::buffer(replies), kUseTuple); err)
        co_return fail("read replies: " + err.message());
    // 05 00, then 05 00 00 01 and the bridge's own address (the far end).
    const std::array<uint8_t, 12> want = {5,
                                          0,
                                          5,
                                          0,
                                          0,
                                          1,
                                          127,
                                          0,
                                          0,
                                          1,
                                          static_cast<uint8_t>(bridge_port >> 8),
                                          static_cast<uint8_t>(bridge_port & 0xff)};
    if (replies != want) co_return fail("unexpected replies");

    std::string back;
    // Sending everything before reading could stall once the buffers along the echo path fill up,
    // so both run together. The && waits for both; as neither throws on a socket error, a failed
    // send does not cancel the reader. Both borrow s, data and back, which live in this coroutine
    // until they finish.
    co_await (send_all(s, data) && receive_all(s, back, data.size()));
    if (back.size() != data.size()) co_return fail("came back " + std::to_string(back.size()) + " octets");
    if (back != data) co_return fail("came back altered");
    out->done = true;
}

TEST(ManyConnects, TwoHundredAtOnceEachMoveAQuarterMebibyteIntact) {
    constexpr int kClients = 200;
    constexpr size_t kBytes = 256 << 10;

    // Each stage needs the one before it: the bridge takes the echo server's port, the proxy the
    // bridge's certificate. Being locals, they are torn down in the reverse order.
    socke2e::EchoServer echo;
    testpeers::Obfs4Server bridge("127.0.0.1:" + std::to_string(echo.port()));
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    socke2e::Proxy proxy(bridge.cert());
    ASSERT_TRUE(proxy.wait_listening()) << proxy.process().stderr_text();

    asio::io_context io;
    // Sized once and not resized afterwards, because the coroutines keep pointers to its elements.
    std::vector<Outcome> outcomes(kClients);
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), proxy.port());
    // Spawning only queues the clients; they start when io runs. Each passes its own number, 1000
    // to 1199, to pattern.
    for (int i = 0; i < kClients; i++)
        asio::co_spawn(
            io, one_client(at, static_cast<uint16_t>(bridge.port()), socke2e::pattern(kBytes, 1000 + i), &outcomes[i]),
            asio::detached);
    auto t0 = std::chrono::steady_clock::now();
    // Returns when the last client ends, or after 120 s with some still suspended. All coroutines
    // run on this thread, so the outcomes need no lock.
    io.run_for(120s);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    int intact = 0, unfinished = 0;
    std::string first_failure;
    for (int i = 0; i < kClients; i++) {
        // done is tested first, since an unfinished client also has an empty failure and would
        // otherwise count as intact.
        if (!outcomes[i].done) unfinished++;
        else if (outcomes[i].failure.empty()) intact++;
        else if (first_failure.empty()) first_failure = "client " + std::to_string(i) + ": " + outcomes[i].failure;
    }
    EXPECT_EQ(intact, kClients) << unfinished << " unfinished after " << took << " s; " << first_failure
                                << "\nproxy log:\n"
                                << proxy.process().stderr_text();
    // Each client moves 0.25 MiB, so 200 make 50 MiB; in 2 s that is 25 MiB/s. The time includes
    // connecting and the SOCKS exchange.
    std::printf("[ figures  ] %d clients x 256 KiB echoed through obfs4 in %.3f s (%.1f MiB/s each way)\n", kClients,
                took, kClients * 0.25 / took);
    RecordProperty("seconds", std::to_string(took));
    // With a zero wait, an absent status means the proxy is still running after the load.
    EXPECT_FALSE(proxy.process().wait_exit(0ms)) << "the proxy died:\n" << proxy.process().stderr_text();
}

}  // namespace
