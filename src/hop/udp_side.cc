/*
 * Moves datagrams between a UDP socket and memory in batches. The reader receives into evenly
 * spaced slots and then packs them into one run of length-prefixed frames; receive() is
 * try_receive() plus a wait for readability. The writer points its iovecs straight at the queue's
 * own copies, so entries are popped only after the send has returned.
 */
#include "hop/udp_side.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/text.h"

namespace hop {

namespace {

base::Error udp_read_error(asio::ip::udp::socket& socket, const std::error_code& ec) {
    // A separate code, so that a failing address lookup neither throws nor replaces the read error
    // being reported.
    std::error_code lec;
    auto local = socket.local_endpoint(lec);
    base::Error cause = base::Error::make(base::error_text(ec));
    return base::wrapf(cause, "read err on {}: {}", base::endpoint_text(local), cause);
}

}  // namespace

UdpBatchReader::UdpBatchReader(size_t max_datagrams, size_t datagram_capacity)
    : capacity_(datagram_capacity),
      // Left uninitialised: the pages behind short datagrams are never touched.
      buf_(new uint8_t[std::max<size_t>(1, max_datagrams) * (capacity_ + kFrameHeaderLen)]),
      iov_(std::max<size_t>(1, max_datagrams)),
      receiver_(iov_.size()) {
    const size_t stride = capacity_ + kFrameHeaderLen;
    for (size_t i = 0; i < iov_.size(); i++) iov_[i] = {buf_.get() + i * stride + kFrameHeaderLen, capacity_};
}

asio::awaitable<base::Error> UdpBatchReader::receive(asio::ip::udp::socket& socket) {
    for (;;) {
        // Trying before waiting saves a wait while traffic is steady, and a wake-up that finds
        // nothing to read just waits again.
        if (auto got = try_receive(socket)) co_return *got;
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read,
                                               asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return udp_read_error(socket, ec);
    }
}

std::optional<base::Error> UdpBatchReader::try_receive(asio::ip::udp::socket& socket) {
    // Cleared before the receive, so that an error or an empty socket leaves no frames of the
    // batch before.
    framed_ = count_ = 0;
    net::BatchResult got = receiver_.receive(socket.native_handle(), iov_);
    if (got.err != 0 && got.err != EAGAIN)
        return udp_read_error(socket, std::error_code(got.err, std::system_category()));
    if (got.count == 0) return std::nullopt;
    uint8_t* const buf = buf_.get();
    size_t pos = 0;
    for (size_t i = 0; i < got.count; i++) {
        size_t n = std::min(receiver_.length(i), capacity_);
        auto* at = static_cast<uint8_t*>(iov_[i].iov_base);
        put_frame_length(std::span<uint8_t, kFrameHeaderLen>(buf + pos, kFrameHeaderLen), n);
        // Frames only move down, and source and target may overlap, hence memmove. With capacity
        // 1500, datagrams of 100 and 50 bytes arrive at 2 and 1504; the second frame starts at
        // 102, its data moves to 104, and pos ends at 154.
        if (buf + pos + kFrameHeaderLen != at) std::memmove(buf + pos + kFrameHeaderLen, at, n);
        pos += n + kFrameHeaderLen;
    }
    source_ = receiver_.source(got.count - 1);
    framed_ = pos;
    count_ = got.count;
    return base::Error();
}

int UdpBatchWriter::send(int fd, DatagramQueue& queue, const asio::ip::udp::endpoint& peer) {
    const size_t n = std::min(queue.size(), kMaxDatagrams);
    for (size_t i = 0; i < n; i++) {
        auto d = queue.at(i);
        iov_[i] = {const_cast<uint8_t*>(d.data()), d.size()};
    }
    net::BatchResult sent = sender_.send(fd, peer, std::span<iovec>(iov_.data(), n));
    // Popped even when err is set: these went out before the failure and would otherwise be sent
    // twice.
    queue.pop(sent.count);
    return sent.err;
}

}  // namespace hop
