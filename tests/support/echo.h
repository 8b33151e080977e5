// Echo peers on 127.0.0.1 for the tests to dial: TCP and UDP, each on an
// event loop and thread of its own, so they serve whatever the test thread or
// the code under test is doing. Destroying one ends its connections.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

using Sha256 = std::array<uint8_t, 32>;

// Sends every connection's bytes back. With `close_after`, a connection ends
// once it has echoed that many octets. Given an executor, it serves on that
// loop instead of a thread of its own: a test that counts what the code under
// test does per connection keeps the peer in the same order of events as the
// server on that loop. Its connections then outlive it, as a peer's would.
class TcpEcho {
public:
    explicit TcpEcho(size_t close_after = 0);
    TcpEcho(size_t close_after, const asio::any_io_executor& on);
    ~TcpEcho();
    TcpEcho(const TcpEcho&) = delete;
    TcpEcho& operator=(const TcpEcho&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // SHA-256 of all that the last connection to end had sent; zeros before any ended.
    Sha256 last_digest();

    struct State;  // what the connections share with the echo

private:
    void start(const asio::any_io_executor& ex);

    asio::io_context own_io_;
    std::shared_ptr<State> state_;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Sends every datagram back to where it came from.
class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

    uint16_t port() const { return port_; }
    uint64_t echoed() const { return echoed_.load(); }

private:
    asio::io_context io_;
    uint16_t port_ = 0;
    std::atomic<uint64_t> echoed_{0};
    std::thread thread_;
};

}  // namespace testsupport
