// The UDP side of the hop relay: OpenVPN's datagrams in, framed for the
// stream, and the replies out of the queue, as few system calls as the
// traffic allows. Made for a steady flow: nothing here allocates per
// datagram.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "hop/datagram_frames.h"
#include "hop/datagram_queue.h"
#include "net/udp_batch.h"

namespace hop {

// Takes every datagram already waiting on a UDP socket (up to
// `max_datagrams`) in one receive and frames them, in arrival order, into
// one buffer: the same bytes as one frame per datagram, for one stream
// write.
class UdpBatchReader {
public:
    explicit UdpBatchReader(size_t max_datagrams = 64, size_t datagram_capacity = kMaxUdpLen);

    // Waits for at least one datagram. A datagram longer than the capacity
    // arrives cut to it, as the socket delivers it. The error text is
    // "read err on <local address>: <cause>", and the batch is then empty.
    asio::awaitable<base::Error> receive(asio::ip::udp::socket& socket);
    // The same without waiting: nothing when no datagram is waiting, else
    // the outcome of receive.
    std::optional<base::Error> try_receive(asio::ip::udp::socket& socket);

    // The frames of the last receive, valid until the next one.
    std::span<const uint8_t> frames() const { return {buf_.get(), framed_}; }
    size_t count() const { return count_; }
    // The source of the batch's last datagram: the peer replies go to.
    const asio::ip::udp::endpoint& last_source() const { return source_; }

private:
    size_t capacity_;
    // Datagram i is received at i * (capacity + 2) + 2, then moved down
    // behind the frames before it; a lone datagram is framed in place.
    std::unique_ptr<uint8_t[]> buf_;
    std::vector<iovec> iov_;
    net::BatchReceiver receiver_;
    size_t framed_ = 0, count_ = 0;
    asio::ip::udp::endpoint source_;
};

// Sends queued datagrams to one peer, as many per system call as are queued
// (up to kMaxDatagrams), runs of equal sizes as one segmented send.
class UdpBatchWriter {
public:
    static constexpr size_t kMaxDatagrams = 64;

    // Sends from the front of the queue and pops what went out. Returns 0,
    // or the errno of the datagram now at the front when it could not go:
    // EAGAIN when the socket's buffer is full (wait until it is writable),
    // anything else concerns that datagram alone.
    int send(int fd, DatagramQueue& queue, const asio::ip::udp::endpoint& peer);

    bool segmenting() const { return sender_.segmenting(); }

private:
    net::BatchSender sender_{net::BatchSender::Segmentation::kOn};
    std::array<iovec, kMaxDatagrams> iov_{};
};

}  // namespace hop
