// Plain sockets on 127.0.0.1 for test peers that run on threads of their
// own, outside any io_context. Every helper gives -1 on failure and leaves
// no descriptor behind.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// 127.0.0.1:port.
sockaddr_in loopback_addr(uint16_t port);

// The local port a socket is bound to, 0 when it is not.
uint16_t bound_port(int fd);

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to a free port of
// 127.0.0.1, close-on-exec; `port` receives the port. Receive and send
// buffers are raised to `buffer_bytes` when it is above 0, so that bursts
// are not dropped by the kernel before the test sees them.
int bind_loopback(int type, uint16_t& port, int buffer_bytes = 0);

// bind_loopback(SOCK_STREAM, ...) and listening with `backlog`.
int listen_loopback(uint16_t& port, int backlog = 64);

// A blocking TCP client connected to 127.0.0.1:port.
int connect_loopback(uint16_t port);
// The same, each of whose sends and receives gives up after `limit`, so
// that a peer that goes quiet fails the test instead of hanging it.
int connect_loopback(uint16_t port, std::chrono::milliseconds limit);

// On a blocking socket. All `n` octets, or false when the peer ends or a
// send fails or gives up.
bool send_all(int fd, const void* data, size_t n);
// Octets into `buf` until `n` have come, the peer ends or a receive fails
// or gives up; how many came.
size_t recv_up_to(int fd, void* buf, size_t n);

// Whether `fd` turns readable (data, its end or an error) before `until`.
bool readable_before(int fd, std::chrono::steady_clock::time_point until);
// Appends to `out` the octets that arrive before `until`, up to `n` in
// all; true when the stream ended (or failed) on the way.
bool recv_before(int fd, std::vector<uint8_t>& out, size_t n, std::chrono::steady_clock::time_point until);

}  // namespace testsupport
