// Blocking loopback sockets for the harness. Every socket gets send and
// receive timeouts, so a stalled peer turns into an error, never a hang.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"

namespace wholebench {

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// A TCP connection to 127.0.0.1:port with TCP_NODELAY and the given timeouts.
base::Result<Fd> dial_loopback(int port, std::chrono::milliseconds timeout);
void set_timeouts(int fd, std::chrono::milliseconds timeout);
void set_nodelay(int fd);

base::Error send_all(int fd, std::span<const uint8_t> data);
// Exactly data.size() bytes, or an error ("EOF after %d of %d bytes" when the
// peer closes early).
base::Error recv_full(int fd, std::span<uint8_t> data);
// At least one byte; 0 at EOF.
base::Result<size_t> recv_some(int fd, std::span<uint8_t> data);

// A listener on 127.0.0.1 at a port the kernel picks.
base::Result<Fd> listen_loopback(int& port, int backlog);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Polls until something accepts on 127.0.0.1:port, or the limit passes.
bool wait_listening(int port, std::chrono::milliseconds limit);

}  // namespace wholebench
