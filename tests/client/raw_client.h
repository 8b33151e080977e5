// A blocking loopback TCP client for exact bytes. Every wait is bounded.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace clienttest {

using Octets = std::vector<uint8_t>;

class RawClient {
public:
    explicit RawClient(uint16_t port) : fd_(testsupport::connect_loopback(port)) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(const Octets& b) { return testsupport::send_all(fd_, b.data(), b.size()); }

    // Up to n octets; fewer when the stream ends or the time runs out.
    Octets recv(size_t n, std::chrono::milliseconds within = std::chrono::seconds(5)) {
        Octets out;
        if (testsupport::recv_before(fd_, out, n, std::chrono::steady_clock::now() + within)) ended_ = true;
        return out;
    }

    // True when the far end ends the stream within the time, sending nothing more.
    bool ends(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        if (ended_) return true;
        if (!testsupport::readable_before(fd_, std::chrono::steady_clock::now() + within)) return false;
        uint8_t b;
        return ::recv(fd_, &b, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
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
