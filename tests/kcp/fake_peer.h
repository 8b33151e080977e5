// A UDP socket in the test playing the KCP peer: it captures what a session
// sends, with arrival times, and sends hand-made datagrams back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "wire.h"

namespace kcptest {

using Clock = std::chrono::steady_clock;

class FakePeer {
public:
    // One received datagram; from is wide enough for an IPv4 or an IPv6 sender.
    struct Got {
        Bytes d;
        sockaddr_storage from{};
        Clock::time_point at;
    };

    explicit FakePeer(bool v6 = false) : v6_(v6) {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_storage a{};
        // Port 0 lets the kernel pick a free port, so peers in parallel tests do not collide;
        // getsockname below reads back which one it was.
        socklen_t len = loopback(a, 0);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("bind");
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port : reinterpret_cast<sockaddr_in&>(a).sin_port);
    }
    ~FakePeer() { close(fd_); }
    // The object owns fd_ and closes it on destruction, so a copy would close the same descriptor
    // twice.
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    uint16_t port() const { return port_; }
    // IPv6 needs the brackets to keep the port's colon apart from the address's own.
    std::string address() const { return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }

    std::optional<Got> recv(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout and a poll error both give nullopt; a limit of 0 only checks what is already
        // queued.
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        Got g;
        // recvfrom cuts a datagram longer than 2048 bytes to that size. An empty datagram still
        // returns a Got, with d empty.
        g.d.resize(2048);
        socklen_t len = sizeof g.from;
        ssize_t n = recvfrom(fd_, g.d.data(), g.d.size(), 0, reinterpret_cast<sockaddr*>(&g.from), &len);
        if (n < 0) return std::nullopt;
        g.d.resize(static_cast<size_t>(n));
        // Taken after the read, so any time the datagram sat in the socket's queue is included.
        g.at = Clock::now();
        return g;
    }

    // Sends to a session's local port on loopback.
    void send_to(uint16_t port, const Bytes& d) {
        sockaddr_storage a{};
        socklen_t len = loopback(a, port);
        // Going out through the bound fd_, the datagram carries port() as its source.
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), len);
    }

private:
    // ::1 or 127.0.0.1, as this peer's family is; the address's length.
    socklen_t loopback(sockaddr_storage& a, uint16_t port) const {
        // Fills only family, address and port, so callers pass a zeroed struct.
        if (v6_) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            in6.sin6_port = htons(port);
            return sizeof in6;
        }
        auto& in = reinterpret_cast<sockaddr_in&>(a);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(port);
        return sizeof in;
    }

    bool v6_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace kcptest
