#include "net/udp_batch.h"

#include <cerrno>
#include <cstring>

namespace kcp {

RecvBatch::RecvBatch() {
    for (size_t i = 0; i < kBatch; i++) bufs_[i] = BufferPool::global().get();
}

int RecvBatch::receive(int fd) {
    for (size_t i = 0; i < kBatch; i++) {
        iov_[i] = iovec{bufs_[i].data(), Buffer::kSize};
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &src_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    for (;;) {
        int n = ::recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -errno;
    }
}

bool RecvBatch::from(size_t i, const asio::ip::udp::endpoint& who) const {
    const sockaddr_storage& s = src_[i];
    if (who.address().is_v4()) {
        if (s.ss_family != AF_INET) return false;
        const auto& in = reinterpret_cast<const sockaddr_in&>(s);
        return ntohs(in.sin_port) == who.port() && ntohl(in.sin_addr.s_addr) == who.address().to_v4().to_uint();
    }
    if (s.ss_family != AF_INET6) return false;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    auto want = who.address().to_v6().to_bytes();
    return ntohs(in6.sin6_port) == who.port() && std::memcmp(in6.sin6_addr.s6_addr, want.data(), want.size()) == 0;
}

int SendBatch::send(int fd, const asio::ip::udp::endpoint& to, std::span<const Datagram> datagrams) {
    // Asio's endpoint already holds the sockaddr the kernel wants.
    auto* name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(to.data()));
    auto namelen = static_cast<socklen_t>(to.size());
    size_t n = datagrams.size();
    if (iov_.size() < n) {
        iov_.resize(n);
        msgs_.resize(n);
    }
    for (size_t i = 0; i < n; i++) {
        iov_[i] = iovec{const_cast<uint8_t*>(datagrams[i].buf.data()), datagrams[i].len};
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = name;
        msgs_[i].msg_hdr.msg_namelen = namelen;
    }
    size_t done = 0;
    while (done < n) {
        int sent = ::sendmmsg(fd, msgs_.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return errno;
        }
        done += static_cast<size_t>(sent);
    }
    return 0;
}

}  // namespace kcp
