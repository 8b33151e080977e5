/*
 * Blocking TCP helpers for IPv4 loopback, with failures returned as values rather than thrown. A
 * client socket comes from dialing a port and a listening one from binding a port the kernel
 * picks; both are handed back in an owning Fd. The send and receive loops take a raw descriptor,
 * leave ownership with the caller, and rely on timeouts set on the socket beforehand to avoid
 * blocking forever.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace wholebench {

// Storing -1 makes a second reset a no-op, so a descriptor number the kernel has since reused is
// not closed. Zero is a valid descriptor, hence >= 0.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

base::Error errno_error(const char* what) { return base::errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

// Splits the value because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
// A zero timeout means block indefinitely.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

base::Result<Fd> dial_loopback(int port, std::chrono::milliseconds timeout) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno_error("socket");
    // Must precede connect, since on Linux the send timeout also bounds the connection attempt.
    set_timeouts(fd.get(), timeout);
    set_nodelay(fd.get());
    auto a = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return base::errorf("connect 127.0.0.1:{}: {}", port, std::strerror(errno));
    }
    return fd;
}

base::Error send_all(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a process-killing
        // SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Error::make("send: timed out");
            return errno_error("send");
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

// Returns after one successful read, possibly short; for a non-empty buffer, 0 means the peer
// closed its side.
base::Result<size_t> recv_some(int fd, std::span<uint8_t> data) {
    for (;;) {
        ssize_t n = ::recv(fd, data.data(), data.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Error::make("recv: timed out");
            return errno_error("recv");
        }
        return static_cast<size_t>(n);
    }
}

base::Error recv_full(int fd, std::span<uint8_t> data) {
    size_t got = 0;
    while (got < data.size()) {
        // The timeout restarts with each read, so a slow trickle can outlast it in total.
        auto n = recv_some(fd, data.subspan(got));
        if (!n.ok()) return n.error();
        if (n.value() == 0) return base::errorf("EOF after {} of {} bytes", got, data.size());
        got += n.value();
    }
    return {};
}

base::Result<Fd> listen_loopback(int& port, int backlog) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno_error("socket");
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose; getsockname below reads the choice back.
    auto a = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errno_error("bind");
    if (::listen(fd.get(), backlog) != 0) return errno_error("listen");
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int free_port() {
    int port = 0;
    // The listener closes on return, freeing the port for the caller to bind.
    auto l = listen_loopback(port, 1);
    return l.ok() ? port : 0;
}

bool wait_listening(int port, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Each success is a real connection, closed at once, which the server may accept.
        if (dial_loopback(port, std::chrono::milliseconds(500)).ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace wholebench
