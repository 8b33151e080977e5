// Datagrams on a byte stream: each one as a two-byte little-endian length and
// the datagram itself, frame after frame. The server side speaks the same
// frames, so this is a wire format.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace hop {

// The largest datagram hopping mode carries.
inline constexpr size_t MaxUDPLen = 65507;

struct UDPFrame {
    std::vector<uint8_t> frame;       // length bytes + datagram, a buffer of its own
    asio::ip::udp::endpoint source;   // who sent the datagram
};

// Receives one datagram into the scratch buffer and returns it framed.
asio::awaitable<base::Result<UDPFrame>> ReadUDPFrameTCP(asio::ip::udp::socket& udpConn,
                                                        std::span<uint8_t> datagramBuffer);

// Reads one frame from the stream and returns the datagram in a buffer of its
// own. A frame longer than the scratch buffer is read past and dropped, so the
// stream stays in step: the result is then empty (no datagram, no error) and a
// "Recovered panic:" line on standard output reports it.
asio::awaitable<base::Result<std::optional<std::vector<uint8_t>>>> ReadTCPFrameUDP(
    base::Stream& tcpConn, std::span<uint8_t> datagramBuffer, std::span<uint8_t, 2> lengthBuffer);

// The frame of one datagram, for writers that already hold the bytes.
std::vector<uint8_t> frame_datagram(std::span<const uint8_t> datagram);

// The relay's side of the frames, made for a steady flow: no allocation per
// datagram, and one system call for as many datagrams as are waiting.

// Takes every datagram already waiting on a UDP socket (up to `maxDatagrams`)
// in one receive and frames them, in arrival order, into one buffer: the
// same bytes as one frame per datagram, for one stream write.
class UDPBatchReader {
public:
    explicit UDPBatchReader(size_t maxDatagrams = 64, size_t datagramCapacity = MaxUDPLen);

    // Waits for at least one datagram. A datagram longer than the capacity
    // arrives cut to it, as the socket delivers it. The error text is
    // "read err on <local address>: <cause>", and the batch is then empty.
    asio::awaitable<base::Error> receive(asio::ip::udp::socket& udpConn);
    // The same without waiting: nothing when no datagram is waiting, else
    // the outcome of receive.
    std::optional<base::Error> try_receive(asio::ip::udp::socket& udpConn);

    // The frames of the last receive, valid until the next one.
    std::span<const uint8_t> frames() const { return {buf_.get(), framed_}; }
    size_t count() const { return count_; }
    // The source of the batch's last datagram: the peer replies go to.
    const asio::ip::udp::endpoint& last_source() const { return source_; }

private:
    size_t max_, capacity_;
    // Datagram i is received at i * (capacity + 2) + 2, then moved down
    // behind the frames before it; a lone datagram is framed in place.
    std::unique_ptr<uint8_t[]> buf_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iov_;
    std::vector<sockaddr_storage> names_;
    size_t framed_ = 0, count_ = 0;
    asio::ip::udp::endpoint source_;
};

// Reads a stream in large pieces and hands out every complete frame in them
// without copying. A frame announcing more than the capacity is read past
// and dropped, with a "Recovered panic:" line on standard output, so the
// stream stays in step.
class FrameReader {
public:
    explicit FrameReader(size_t datagramCapacity = MaxUDPLen);

    // One read of whatever the stream has. Errors are
    // "read err on <local> from <remote>: <cause>"; the cause is the plain end
    // of the stream only when it ended between two frames, otherwise an
    // unexpected end.
    asio::awaitable<base::Error> fill(base::Stream& tcpConn);
    // fill in two halves, for a caller that reads the stream itself: the
    // room to read into, then the read's outcome.
    std::span<uint8_t> room();
    base::Error took(const base::Result<size_t>& read, const base::Stream& tcpConn);

    // The next complete datagram already read, valid until the next fill;
    // nothing when more bytes are needed.
    std::optional<std::span<const uint8_t>> next();

private:
    size_t capacity_;
    std::vector<uint8_t> buf_;
    size_t start_ = 0, end_ = 0;
    size_t skip_ = 0;  // bytes of an oversized frame still to pass over
};

// The queue from the stream readers to the UDP writer: a fixed number of
// entries, each holding its own copy of a datagram. The buffers are kept for
// reuse, so a steady flow of ordinary datagrams allocates nothing; a
// datagram larger than `kSlot` gets a buffer of its own, freed after use.
// For tasks on one executor thread.
class DatagramQueue {
public:
    static constexpr size_t kSlot = 2048;

    explicit DatagramQueue(asio::any_io_executor ex, size_t capacity);

    size_t size() const { return count_; }
    bool full() const { return count_ == ring_.size(); }
    // The i-th oldest datagram, i < size().
    std::span<const uint8_t> at(size_t i) const {
        const Entry& e = ring_[(head_ + i) % ring_.size()];
        return {e.slot.data.get(), e.len};
    }
    // Copies the datagram in; the queue must not be full.
    void push(std::span<const uint8_t> datagram);
    // Drops the n oldest datagrams and lets waiting writers on.
    void pop(size_t n);

    // Complete when a datagram is queued (at once if one is), or when the
    // queue has room.
    asio::awaitable<void> wait_not_empty();
    asio::awaitable<void> wait_not_full();

private:
    struct Slot {
        std::unique_ptr<uint8_t[]> data;
        size_t cap = 0;
    };
    struct Entry {
        Slot slot;
        size_t len = 0;
    };
    std::vector<Entry> ring_;
    size_t head_ = 0, count_ = 0;
    std::vector<Slot> spare_;  // small slots ready for reuse
    asio::steady_timer readable_, writable_;
    bool reader_waits_ = false;
    size_t writers_waiting_ = 0;
};

// Sends queued datagrams to one peer, as many per system call as are
// queued (up to kMaxDatagrams). Runs of equal-sized datagrams go out as one
// segmented send (UDP GSO), which the kernel splits into the same datagrams
// again; where the kernel or the route cannot do that, it sends them one by
// one instead.
class UDPBatchWriter {
public:
    static constexpr size_t kMaxDatagrams = 64;

    // Sends from the front of the queue and pops what went out. Returns 0,
    // or the errno of the datagram now at the front when it could not go:
    // EAGAIN when the socket's buffer is full (wait until it is writable),
    // anything else concerns that datagram alone.
    int send(int fd, DatagramQueue& queue, const asio::ip::udp::endpoint& peer);

    bool segmenting() const { return gso_; }

private:
    bool gso_ = true;
    size_t gso_limit_ = MaxUDPLen;  // runs of datagrams at least this long go one by one
    mmsghdr msgs_[kMaxDatagrams];
    iovec iov_[kMaxDatagrams];
    size_t per_msg_[kMaxDatagrams];
    alignas(cmsghdr) char ctl_[kMaxDatagrams][CMSG_SPACE(sizeof(uint16_t))];
};

}  // namespace hop
