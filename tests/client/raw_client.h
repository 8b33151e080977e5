// A blocking loopback TCP client for exact bytes. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

using Octets = std::vector<uint8_t>;

class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool send(const Octets& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Up to n octets; fewer when the stream ends or the time runs out.
    Octets recv(size_t n, std::chrono::milliseconds within = std::chrono::seconds(5)) {
        Octets out;
        auto until = std::chrono::steady_clock::now() + within;
        while (out.size() < n && readable(until)) {
            uint8_t buf[4096];
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                ended_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // True when the far end ends the stream within the time, sending nothing more.
    bool ends(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        if (ended_) return true;
        if (!readable(std::chrono::steady_clock::now() + within)) return false;
        uint8_t b;
        return ::recv(fd_, &b, 1, 0) <= 0;
    }

private:
    bool readable(std::chrono::steady_clock::time_point until) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) return true;
            if (r == 0) return false;
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
};

// Waits until something accepts connections on 127.0.0.1:port.
inline bool accepts(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (RawClient(port).connected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace clienttest
