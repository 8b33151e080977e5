#include "support/loopback.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace testsupport {

sockaddr_in loopback_addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

int bind_loopback(int type, uint16_t& port, int buffer_bytes) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (buffer_bytes > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    sockaddr_in a = loopback_addr(0);
    // The port is assigned inside the condition, so a bound socket whose port can't be read back
    // counts as a failure too.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (port = bound_port(fd)) == 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_loopback(uint16_t& port, int backlog) {
    int fd = bind_loopback(SOCK_STREAM, port);
    if (fd >= 0 && listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback_addr(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The limit is set after the connection is made, so it does not bound connect() itself. 1500 ms
// becomes 1 s and 500000 us; a limit of 0 means no timeout to the kernel.
int connect_loopback(uint16_t port, std::chrono::milliseconds limit) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    for (size_t off = 0; off < n;) {
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default
        // end the whole test process.
        ssize_t k = send(fd, p + off, n - off, MSG_NOSIGNAL);
        if (k <= 0) return false;
        off += static_cast<size_t>(k);
    }
    return true;
}

size_t recv_up_to(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(fd, p + got, n - got, 0);
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    return got;
}

// A negative poll result, such as an interrupted call, goes round again with the time left worked
// out anew, so retries don't extend the deadline. Less than a whole millisecond left counts as
// expired.
bool readable_before(int fd, std::chrono::steady_clock::time_point until) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r == 0) return false;
    }
}

// False means either that all n octets came or that time ran out; the size of out tells which. n
// counts on top of what out already holds: with 10 octets there and n 5000, the target is 5010 and
// the last receive is capped so that later octets stay in the socket.
bool recv_before(int fd, std::vector<uint8_t>& out, size_t n, std::chrono::steady_clock::time_point until) {
    for (size_t want = out.size() + n; out.size() < want && readable_before(fd, until);) {
        uint8_t buf[4096];
        ssize_t got = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (got <= 0) return true;
        out.insert(out.end(), buf, buf + got);
    }
    return false;
}

}  // namespace testsupport
