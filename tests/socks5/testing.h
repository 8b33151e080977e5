// Test helpers: a blocking loopback client for raw bytes, the shared echo
// peers and log capture, and a server running on a loopback listener. Every
// wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/tcp.h"
#include "base/text.h"
#include "socks5/server.h"
#include "support/echo.h"
#include "support/log_lines.h"
#include "support/loopback.h"
#include "support/socks5_exchange.h"

namespace socks5test {

using namespace std::chrono_literals;
using Octets = std::vector<uint8_t>;

// "05 01 00" -> {5, 1, 0}.
inline Octets hex_bytes(const std::string& s) {
    Octets out;
    std::string digits;
    for (char c : s)
        if (!isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex_of(const Octets& b) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
        out += buf;
    }
    return out;
}

inline Octets port_bytes(uint16_t p) { return {static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p & 0xff)}; }

inline Octets cat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Octets text(const std::string& s) { return Octets(s.begin(), s.end()); }

// Runs fn on the executor's thread and waits for it.
inline void on_io(std::function<void()> fn) {
    base::block_on([](std::function<void()> f) -> asio::awaitable<void> {
        f();
        co_return;
    }(std::move(fn)));
}

// A blocking TCP client on the test thread.
class RawClient {
public:
    explicit RawClient(uint16_t port, const char* ip = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Takes over a connected descriptor (one a RawListener accepted).
    struct Adopt {};
    RawClient(Adopt, int fd) : fd_(fd), connected_(fd >= 0) {}
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const Octets& b) { testsupport::send_all(fd_, b.data(), b.size()); }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Up to n octets within the time; fewer when the stream ends or time runs out.
    Octets recv(size_t n, std::chrono::milliseconds within = 3s) {
        Octets out;
        if (testsupport::recv_before(fd_, out, n, std::chrono::steady_clock::now() + within)) eof_ = true;
        return out;
    }
    // True when the server ends the stream (EOF or reset) within the time, with no data first.
    bool closed_by_peer(std::chrono::milliseconds within = 3s) {
        if (eof_) return true;
        auto until = std::chrono::steady_clock::now() + within;
        if (!testsupport::readable_before(fd_, until)) return false;
        uint8_t b;
        return ::recv(fd_, &b, 1, 0) <= 0;
    }
    // True when nothing arrives and the stream stays open for the time.
    bool quiet_for(std::chrono::milliseconds d) {
        return !testsupport::readable_before(fd_, std::chrono::steady_clock::now() + d);
    }

    uint16_t local_port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    std::string local_text() const { return "127.0.0.1:" + std::to_string(local_port()); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
};

// A blocking TCP listener on 127.0.0.1 for the test thread: a peer the test
// drives by hand.
class RawListener {
public:
    RawListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawListener() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // The next connection within the time, or one that is not connected.
    std::unique_ptr<RawClient> accept(std::chrono::milliseconds within = 3s) {
        fd_set rs;
        FD_ZERO(&rs);
        FD_SET(fd_, &rs);
        timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
        int fd = ::select(fd_ + 1, &rs, nullptr, nullptr, &tv) > 0 ? ::accept(fd_, nullptr, nullptr) : -1;
        return std::make_unique<RawClient>(RawClient::Adopt{}, fd);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A blocking UDP socket on 127.0.0.1 for the test thread.
class RawUDP {
public:
    RawUDP() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~RawUDP() { ::close(fd_); }
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void send_to(uint16_t port, const Octets& b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within the time, and its sender's port; nullopt when none came.
    std::optional<std::pair<Octets, uint16_t>> recv(std::chrono::milliseconds within = 3s) {
        timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[70000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        return std::make_pair(Octets(buf, buf + n), ntohs(from.sin_port));
    }

private:
    int fd_ = -1;
};

// The shared peers and log capture under the names these tests use. The TCP
// echo serves on the server's own loop, so that the relay's buffer counts
// follow one order of events.
using LogCapture = testsupport::LogLines;
using UDPEcho = testsupport::UdpEcho;
class EchoServer : public testsupport::TcpEcho {
public:
    explicit EchoServer(size_t close_after = 0) : TcpEcho(close_after, base::executor()) {}
};

// The (network, address) pairs a dial function was called with.
struct DialLog {
    std::mutex mu;
    std::vector<std::string> calls;  // "tcp localhost:443"
    std::vector<std::string> snapshot() {
        std::lock_guard lk(mu);
        return calls;
    }
};

// Tests reach loopback only.
inline bool loopback_target(const std::string& address) {
    std::string host, port;
    if (!base::split_host_port(address, host, port)) return false;
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Dials like the plain TCP dial, records every call, and fails on purpose for
// the host "refuse.test" and for anything that is not loopback.
inline base::DialFunc recording_dial(std::shared_ptr<DialLog> log) {
    return [log](std::string network, std::string address) {
        {
            std::lock_guard lk(log->mu);
            log->calls.push_back(network + " " + address);
        }
        return [](std::string net, std::string target) -> asio::awaitable<base::Result<base::StreamPtr>> {
            if (target.rfind("refuse.test:", 0) == 0) co_return base::Error::make("dial refused on purpose");
            if (!loopback_target(target)) co_return base::Error::make("tests dial loopback only: " + target);
            auto r = co_await base::dial_tcp(base::Context::background(), net, target);
            if (!r.ok()) co_return r.error();
            co_return base::StreamPtr(r.value());
        }(std::move(network), std::move(address));
    };
}

// A server serving on its own 127.0.0.1 listener until the fixture ends;
// with `spread`, the listener hands what it accepts to the I/O threads.
class Running {
public:
    explicit Running(std::shared_ptr<socks5::Server> s, bool spread = false) : server(std::move(s)) {
        listener = base::block_on(socks5::TcpListener::listen("127.0.0.1:0")).value();
        if (spread) listener->spread_across_threads();  // before the accept loop first looks
        port = listener->addr().port;
        auto done = std::make_shared<std::promise<base::Error>>();
        served = done->get_future();
        base::spawn([](std::shared_ptr<socks5::Server> srv, std::shared_ptr<socks5::Listener> l,
                       std::shared_ptr<std::promise<base::Error>> d) -> asio::awaitable<void> {
            d->set_value(co_await srv->serve(l));
        }(server, listener, done));
    }
    ~Running() {
        auto l = listener;
        on_io([l] { l->close(); });
        served.wait_for(3s);
    }
    std::shared_ptr<socks5::Server> server;
    std::shared_ptr<socks5::TcpListener> listener;
    std::future<base::Error> served;
    uint16_t port = 0;
};

inline Octets loopback(uint16_t port) { return cat({hex_bytes("01 7f 00 00 01"), port_bytes(port)}); }

// A whole SOCKS5 CONNECT to the echo peer and one round trip through it.
inline void expect_serves(uint16_t socks_port, uint16_t echo_port, const std::string& why) {
    SCOPED_TRACE("a good client after: " + why);
    RawClient c(socks_port);
    ASSERT_TRUE(c.connected());
    auto answer = testsupport::socks5_request(c, testsupport::kSocksConnect, echo_port);
    EXPECT_EQ(hex_of(answer.method), "05 00");
    EXPECT_EQ(hex_of(answer.reply), hex_of(cat({hex_bytes("05 00 00"), loopback(echo_port)})));
    c.send(text("ping"));
    EXPECT_EQ(c.recv(4), text("ping"));
}

}  // namespace socks5test
