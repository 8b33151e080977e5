// Plain sockets on 127.0.0.1 for test peers that run on threads of their
// own, outside any io_context. Every helper gives -1 on failure and leaves
// no descriptor behind.
#pragma once

#include <netinet/in.h>

#include <cstdint>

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

}  // namespace testsupport
