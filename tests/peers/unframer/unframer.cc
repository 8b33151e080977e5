// The test's own hopping server side: takes framed datagrams on TCP
// connections and passes them on as UDP datagrams, then frames the replies
// back onto a connection.
//
//   unframer LISTEN_PORT UDP_TARGET_HOST UDP_TARGET_PORT [shared]
//
// By default every TCP connection gets a UDP socket of its own, so a reply
// goes back on the connection its request came from (what an echo test
// wants). With "shared", one UDP socket serves all connections and replies go
// to the connection that delivered the latest datagram, which is what a single
// OpenVPN server behind it needs: one peer address for the whole session.
// Prints "LISTENING <port>" once ready.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kUse = as_tuple(asio::use_awaitable);

struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    bool open = true;
};

struct Shared {
    std::unique_ptr<udp::socket> sock;
    std::weak_ptr<Conn> latest;
};

// Replies from a UDP socket, framed onto `pick()`'s connection. `keep` holds
// the socket for as long as this task may still touch it: its connection can
// end while a reply is being written.
template <typename Pick>
asio::awaitable<void> udp_to_tcp(std::shared_ptr<udp::socket> keep, udp::socket& u, Pick pick) {
    (void)keep;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await u.async_receive_from(asio::buffer(buf), from, kUse);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) continue;
        auto c = pick();
        if (!c || !c->open) continue;
        std::vector<uint8_t> frame(n + 2);
        frame[0] = static_cast<uint8_t>(n & 0xff);
        frame[1] = static_cast<uint8_t>(n >> 8);
        std::copy(buf.begin(), buf.begin() + static_cast<long>(n), frame.begin() + 2);
        // Writes on one connection stay in order: the executor is single-threaded
        // and async_write is awaited here before the next reply.
        auto [wec, wn] = co_await asio::async_write(c->sock, asio::buffer(frame), kUse);
        (void)wn;
        if (wec) c->open = false;
    }
}

asio::awaitable<void> serve(std::shared_ptr<Conn> c, udp::endpoint target, Shared* shared) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<udp::socket> own;
    udp::socket* u;
    if (shared) {
        u = shared->sock.get();
    } else {
        own = std::make_shared<udp::socket>(ex, udp::endpoint(target.protocol(), 0));
        u = own.get();
        std::weak_ptr<Conn> weak = c;
        asio::co_spawn(ex, udp_to_tcp(own, *u, [weak] { return weak.lock(); }), asio::detached);
    }
    std::vector<uint8_t> buf(65536);
    uint8_t len[2];
    for (;;) {
        auto [ec, n] = co_await asio::async_read(c->sock, asio::buffer(len, 2), kUse);
        if (ec) break;
        size_t l = len[0] | (size_t{len[1]} << 8);
        auto [ec2, n2] = co_await asio::async_read(c->sock, asio::buffer(buf.data(), l), kUse);
        if (ec2) break;
        (void)n;
        (void)n2;
        if (shared) shared->latest = c;
        std::error_code sec;
        u->send_to(asio::buffer(buf.data(), l), target, 0, sec);
    }
    c->open = false;
    if (own) {
        std::error_code ignored;
        own->close(ignored);
    }
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: unframer LISTEN_PORT UDP_HOST UDP_PORT [shared]\n");
        return 2;
    }
    asio::io_context io(1);
    tcp::acceptor acc(io,
                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::atoi(argv[1]))));
    udp::endpoint target(asio::ip::make_address(argv[2]), static_cast<uint16_t>(std::atoi(argv[3])));
    std::unique_ptr<Shared> shared;
    if (argc > 4 && std::string(argv[4]) == "shared") {
        shared = std::make_unique<Shared>();
        shared->sock = std::make_unique<udp::socket>(io, udp::endpoint(target.protocol(), 0));
        Shared* s = shared.get();
        asio::co_spawn(io, udp_to_tcp(nullptr, *s->sock, [s] { return s->latest.lock(); }), asio::detached);
    }
    std::printf("LISTENING %u\n", acc.local_endpoint().port());
    std::fflush(stdout);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, sock] = co_await acc.async_accept(kUse);
                if (ec) continue;
                sock.set_option(tcp::no_delay(true));
                asio::co_spawn(io, serve(std::make_shared<Conn>(std::move(sock)), target, shared.get()),
                               asio::detached);
            }
        },
        asio::detached);
    io.run();
}
