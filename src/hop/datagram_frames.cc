#include "hop/datagram_frames.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/tcp.h"
#include "base/text.h"

namespace hop {

namespace {

void put_length(uint8_t* p, size_t n) {
    p[0] = static_cast<uint8_t>(n & 0xff);
    p[1] = static_cast<uint8_t>(n >> 8);
}

}  // namespace

std::vector<uint8_t> frame_datagram(std::span<const uint8_t> datagram) {
    std::vector<uint8_t> out(datagram.size() + 2);
    put_length(out.data(), datagram.size());
    if (!datagram.empty()) std::memcpy(out.data() + 2, datagram.data(), datagram.size());
    return out;
}

asio::awaitable<base::Result<UDPFrame>> ReadUDPFrameTCP(asio::ip::udp::socket& udpConn,
                                                        std::span<uint8_t> datagramBuffer) {
    UDPFrame out;
    std::error_code ec;
    size_t n = co_await udpConn.async_receive_from(asio::buffer(datagramBuffer.data(), datagramBuffer.size()),
                                                   out.source, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        std::error_code lec;
        auto local = udpConn.local_endpoint(lec);
        base::Error cause = base::Error::New(base::error_text(ec));
        co_return base::Wrapf(cause, "read err on {}: {}", base::endpoint_text(local), cause);
    }
    out.frame = frame_datagram(datagramBuffer.first(n));
    co_return out;
}

asio::awaitable<base::Result<std::optional<std::vector<uint8_t>>>> ReadTCPFrameUDP(
    base::Stream& tcpConn, std::span<uint8_t> datagramBuffer, std::span<uint8_t, 2> lengthBuffer) {
    auto fail = [&](const base::Error& cause) {
        return base::Wrapf(cause, "read err on {} from {}: {}", tcpConn.local_addr().String(),
                           tcpConn.remote_addr().String(), cause);
    };
    if (base::Error err = co_await base::read_full(tcpConn, lengthBuffer)) co_return fail(err);
    size_t length = size_t{lengthBuffer[0]} | (size_t{lengthBuffer[1]} << 8);
    if (length > datagramBuffer.size()) {
        // Read the oversized datagram past and drop it: leaving it on the
        // stream would make its middle the next frame's length.
        std::printf("Recovered panic: frame length %zu exceeds datagram buffer capacity %zu\n", length,
                    datagramBuffer.size());
        std::fflush(stdout);
        size_t left = length;
        while (left > 0) {
            size_t chunk = std::min(left, datagramBuffer.size());
            if (base::Error err = co_await base::read_full(tcpConn, datagramBuffer.first(chunk))) {
                co_return fail(base::Is(err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : err);
            }
            left -= chunk;
        }
        co_return std::optional<std::vector<uint8_t>>();
    }
    if (length > 0) {
        if (base::Error err = co_await base::read_full(tcpConn, datagramBuffer.first(length))) {
            // The length arrived, so an end here is always inside a frame.
            co_return fail(base::Is(err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : err);
        }
    }
    co_return std::optional<std::vector<uint8_t>>(
        std::vector<uint8_t>(datagramBuffer.begin(), datagramBuffer.begin() + static_cast<ptrdiff_t>(length)));
}

}  // namespace hop

namespace hop {

namespace {

base::Error udp_read_error(asio::ip::udp::socket& udpConn, const std::error_code& ec) {
    std::error_code lec;
    auto local = udpConn.local_endpoint(lec);
    base::Error cause = base::Error::New(base::error_text(ec));
    return base::Wrapf(cause, "read err on {}: {}", base::endpoint_text(local), cause);
}

void report_oversized(size_t length, size_t capacity) {
    std::printf("Recovered panic: frame length %zu exceeds datagram buffer capacity %zu\n", length, capacity);
    std::fflush(stdout);
}

}  // namespace

UDPBatchReader::UDPBatchReader(size_t maxDatagrams, size_t datagramCapacity)
    : max_(std::max<size_t>(1, maxDatagrams)),
      capacity_(datagramCapacity),
      // Left uninitialised: the pages behind short datagrams are never touched.
      buf_(new uint8_t[max_ * (capacity_ + 2)]),
      msgs_(max_),
      iov_(max_),
      names_(max_) {}

asio::awaitable<base::Error> UDPBatchReader::receive(asio::ip::udp::socket& udpConn) {
    for (;;) {
        if (auto got = try_receive(udpConn)) co_return *got;
        auto [ec] = co_await udpConn.async_wait(asio::socket_base::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return udp_read_error(udpConn, ec);
    }
}

std::optional<base::Error> UDPBatchReader::try_receive(asio::ip::udp::socket& udpConn) {
    framed_ = count_ = 0;
    const size_t stride = capacity_ + 2;
    mmsghdr* msgs = msgs_.data();
    int got = 0;
    for (;;) {
        for (size_t i = 0; i < max_; i++) {
            iov_[i] = {buf_.get() + i * stride + 2, capacity_};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov_[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &names_[i];
            msgs[i].msg_hdr.msg_namelen = sizeof names_[i];
        }
        got = ::recvmmsg(udpConn.native_handle(), msgs, static_cast<unsigned>(max_), MSG_DONTWAIT, nullptr);
        if (got > 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return udp_read_error(udpConn, std::error_code(errno, std::system_category()));
        return std::nullopt;
    }
    size_t pos = 0;
    for (size_t i = 0; i < static_cast<size_t>(got); i++) {
        size_t n = std::min<size_t>(msgs[i].msg_len, capacity_);
        uint8_t* at = buf_.get() + i * stride + 2;
        put_length(buf_.get() + pos, n);
        if (buf_.get() + pos + 2 != at) std::memmove(buf_.get() + pos + 2, at, n);
        pos += n + 2;
    }
    const auto& last = msgs[got - 1].msg_hdr;
    std::memcpy(source_.data(), last.msg_name, std::min<size_t>(last.msg_namelen, source_.capacity()));
    source_.resize(std::min<size_t>(last.msg_namelen, source_.capacity()));
    framed_ = pos;
    count_ = static_cast<size_t>(got);
    return base::Error();
}

FrameReader::FrameReader(size_t datagramCapacity)
    : capacity_(datagramCapacity), buf_(std::max<size_t>(2 * (datagramCapacity + 2), 64 * 1024)) {}

asio::awaitable<base::Error> FrameReader::fill(base::Stream& tcpConn) {
    auto r = co_await tcpConn.read(room());
    co_return took(r, tcpConn);
}

std::span<uint8_t> FrameReader::room() {
    // What is left is the start of one frame, shorter than a whole frame: move
    // it to the front when a whole frame would not fit behind it any more, or
    // when the room for the read grows small.
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (buf_.size() - start_ < capacity_ + 2 || buf_.size() - end_ < 16 * 1024) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    return std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_);
}

base::Error FrameReader::took(const base::Result<size_t>& r, const base::Stream& tcpConn) {
    if (r.ok()) {
        end_ += r.value();
        return base::Error();
    }
    base::Error cause = r.error();
    if (base::Is(cause, base::ErrEOF()) && (end_ > start_ || skip_ > 0)) cause = base::ErrUnexpectedEOF();
    return base::Wrapf(cause, "read err on {} from {}: {}", tcpConn.local_addr().String(),
                       tcpConn.remote_addr().String(), cause);
}

std::optional<std::span<const uint8_t>> FrameReader::next() {
    for (;;) {
        if (skip_ > 0) {
            size_t k = std::min(skip_, end_ - start_);
            start_ += k;
            skip_ -= k;
            if (skip_ > 0) return std::nullopt;
        }
        if (end_ - start_ < 2) return std::nullopt;
        size_t length = size_t{buf_[start_]} | (size_t{buf_[start_ + 1]} << 8);
        if (length > capacity_) {
            report_oversized(length, capacity_);
            start_ += 2;
            skip_ = length;
            continue;
        }
        if (end_ - start_ < 2 + length) return std::nullopt;
        std::span<const uint8_t> d(buf_.data() + start_ + 2, length);
        start_ += 2 + length;
        return d;
    }
}

DatagramQueue::DatagramQueue(asio::any_io_executor ex, size_t capacity)
    : ring_(std::max<size_t>(1, capacity)),
      readable_(ex, asio::steady_timer::time_point::max()),
      writable_(ex, asio::steady_timer::time_point::max()) {
    spare_.reserve(ring_.size());
}

void DatagramQueue::push(std::span<const uint8_t> datagram) {
    Entry& e = ring_[(head_ + count_) % ring_.size()];
    if (datagram.size() <= kSlot) {
        if (e.slot.cap != kSlot) {
            if (!spare_.empty()) {
                e.slot = std::move(spare_.back());
                spare_.pop_back();
            } else {
                e.slot = {std::unique_ptr<uint8_t[]>(new uint8_t[kSlot]), kSlot};
            }
        }
    } else {
        e.slot = {std::unique_ptr<uint8_t[]>(new uint8_t[datagram.size()]), datagram.size()};
    }
    if (!datagram.empty()) std::memcpy(e.slot.data.get(), datagram.data(), datagram.size());
    e.len = datagram.size();
    count_++;
    if (reader_waits_) readable_.cancel();
}

void DatagramQueue::pop(size_t n) {
    n = std::min(n, count_);
    for (size_t i = 0; i < n; i++) {
        Entry& e = ring_[head_];
        // Small buffers go back for the next datagram; a large one is freed,
        // so a burst of them pins no memory.
        if (e.slot.cap == kSlot)
            spare_.push_back(std::move(e.slot));
        e.slot = {};
        head_ = (head_ + 1) % ring_.size();
    }
    count_ -= n;
    if (n > 0 && writers_waiting_ > 0) writable_.cancel();
}

asio::awaitable<void> DatagramQueue::wait_not_empty() {
    while (count_ == 0) {
        reader_waits_ = true;
        co_await readable_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        reader_waits_ = false;
    }
}

asio::awaitable<void> DatagramQueue::wait_not_full() {
    while (full()) {
        writers_waiting_++;
        co_await writable_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        writers_waiting_--;
    }
}

int UDPBatchWriter::send(int fd, DatagramQueue& queue, const asio::ip::udp::endpoint& peer) {
    const size_t n = std::min(queue.size(), kMaxDatagrams);
    bool plain = !gso_;
    for (;;) {
        size_t m = 0;
        for (size_t i = 0; i < n;) {
            const size_t size = queue.at(i).size();
            size_t j = i + 1, total = size;
            if (!plain && size > 0 && size < gso_limit_) {
                while (j < n && queue.at(j).size() == size && total + size <= MaxUDPLen) {
                    total += size;
                    j++;
                }
                // The last segment may be shorter.
                if (j < n && queue.at(j).size() > 0 && queue.at(j).size() < size && total + queue.at(j).size() <= MaxUDPLen)
                    j++;
            }
            for (size_t k = i; k < j; k++) {
                auto d = queue.at(k);
                iov_[k] = {const_cast<uint8_t*>(d.data()), d.size()};
            }
            mmsghdr& msg = msgs_[m];
            msg = {};
            msg.msg_hdr.msg_name = const_cast<sockaddr*>(peer.data());
            msg.msg_hdr.msg_namelen = static_cast<socklen_t>(peer.size());
            msg.msg_hdr.msg_iov = &iov_[i];
            msg.msg_hdr.msg_iovlen = j - i;
            if (j - i > 1) {
                msg.msg_hdr.msg_control = ctl_[m];
                msg.msg_hdr.msg_controllen = sizeof ctl_[m];
                cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t seg = static_cast<uint16_t>(size);
                std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
            }
            per_msg_[m++] = j - i;
            i = j;
        }
        int r = ::sendmmsg(fd, msgs_, static_cast<unsigned>(m), MSG_DONTWAIT);
        if (r > 0) {
            size_t sent = 0;
            for (size_t k = 0; k < static_cast<size_t>(r); k++) sent += per_msg_[k];
            queue.pop(sent);
            return 0;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return e;
        if (per_msg_[0] > 1) {
            // The segmented send failed: the kernel or the device cannot
            // segment at all, or not at this size on this route. Either way
            // the datagrams go one by one, so that a failure concerns only
            // the datagram it belongs to.
            if (e == EINVAL || e == EMSGSIZE)
                gso_limit_ = queue.at(0).size();
            else if (e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP)
                gso_ = false;
            plain = true;
            continue;
        }
        return e;
    }
}

}  // namespace hop
