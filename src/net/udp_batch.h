// Batched datagram I/O on a non-blocking UDP socket: one recvmmsg takes up to
// 16 datagrams, one sendmmsg sends everything a flush produced. The socket
// stays under Asio, which only tells us when it is readable.
#pragma once

#include <asio/ip/udp.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "kcp/pool.h"

namespace kcp {

inline constexpr size_t kBatch = 16;

// One outgoing datagram in a pooled buffer.
struct Datagram {
    Buffer buf;
    size_t len = 0;
};

// Buffers and message headers for one recvmmsg call. The buffers come from
// the pool when the batch is made and go back when it is destroyed.
class RecvBatch {
public:
    RecvBatch();
    RecvBatch(const RecvBatch&) = delete;
    RecvBatch& operator=(const RecvBatch&) = delete;

    // Datagrams received, 0 when none is waiting, or -errno.
    int receive(int fd);

    std::span<const uint8_t> data(size_t i) const { return {bufs_[i].data(), msgs_[i].msg_len}; }
    // Whether datagram i came from exactly this address and port.
    bool from(size_t i, const asio::ip::udp::endpoint& who) const;

private:
    std::array<Buffer, kBatch> bufs_;
    std::array<iovec, kBatch> iov_{};
    std::array<sockaddr_storage, kBatch> src_{};
    std::array<mmsghdr, kBatch> msgs_{};
};

// Sends all the datagrams of one flush with one sendmmsg call (more only when
// the kernel takes part of them). The header arrays are kept between calls,
// so a session's steady traffic allocates nothing here.
class SendBatch {
public:
    // Returns 0 or the errno of a failure. When the socket's send buffer is
    // full the rest are dropped: KCP sees them as lost and resends them, and
    // the one I/O thread never blocks.
    int send(int fd, const asio::ip::udp::endpoint& to, std::span<const Datagram> datagrams);

private:
    std::vector<iovec> iov_;
    std::vector<mmsghdr> msgs_;
};

}  // namespace kcp
