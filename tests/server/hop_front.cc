// The server's hop relay behind plain TCP on 127.0.0.1, for obfs4proxy
// servers to hand their streams to:
//
//   hop_front UDP_HOST UDP_PORT
//
// Prints "LISTENING <port>" once ready.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/runtime.h"
#include "base/tcp.h"
#include "server/hop_relay.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: hop_front UDP_HOST UDP_PORT\n");
        return 2;
    }
    asio::ip::udp::endpoint target(asio::ip::make_address(argv[1]), static_cast<uint16_t>(std::atoi(argv[2])));
    auto relay = std::make_shared<server::HopRelay>(target);
    asio::ip::tcp::acceptor acceptor(base::io(), {asio::ip::make_address("127.0.0.1"), 0});
    std::printf("LISTENING %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    base::block_on([](asio::ip::tcp::acceptor& acc, std::shared_ptr<server::HopRelay> r) -> asio::awaitable<void> {
        for (;;) {
            auto sock = co_await acc.async_accept(asio::use_awaitable);
            auto stream = std::make_shared<base::TcpStream>(std::move(sock));
            base::spawn([](std::shared_ptr<server::HopRelay> rr, base::StreamPtr s) -> asio::awaitable<void> {
                co_await rr->serve(std::move(s));
            }(r, stream));
        }
    }(acceptor, relay));
}
