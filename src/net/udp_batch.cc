/*
 * Moves datagrams between the callers' iovecs and a UDP socket in batches, with one recvmmsg or
 * sendmmsg call at a time. A receive points the kernel at arrays of headers, source addresses and,
 * if wanted, control buffers, and the accessors then read those arrays in place, so their answers
 * hold until the next receive. A send joins runs of datagrams into segmented messages and falls
 * back to one message per datagram when such a send fails; what it learns from the failure stays
 * in the sender for later calls. An address that destination() gives can go to send() as `from`,
 * which makes a reply leave from where the request arrived.
 */
#include "net/udp_batch.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace net {

namespace {

// EWOULDBLOCK is EAGAIN on Linux; saying so once keeps every caller's test
// to one value.
int last_errno() {
    int e = errno;
    return e == EWOULDBLOCK ? EAGAIN : e;
}

// Fills the cmsg at `c` with the source address `from` for a socket of
// `to`'s family; what it took of the control buffer. An IPv6 source for an
// IPv4 socket has no form there and takes nothing: the route picks.
size_t put_source(cmsghdr* c, const asio::ip::udp::endpoint& to, const asio::ip::address& from) {
    if (!to.address().is_v6() && from.is_v6() && !from.to_v6().is_v4_mapped()) return 0;
    if (to.address().is_v6()) {
        in6_pktinfo info{};
        // An IPv6 socket takes an IPv6 source only, so an IPv4 one goes in its mapped form.
        asio::ip::address_v6 a = from.is_v6() ? from.to_v6()
                                              : asio::ip::make_address_v6(asio::ip::v4_mapped, from.to_v4());
        auto bytes = a.to_bytes();
        std::memcpy(info.ipi6_addr.s6_addr, bytes.data(), bytes.size());
        // Zero for an address without a scope, which leaves the interface to the route; a
        // link-local address needs its own named.
        info.ipi6_ifindex = a.scope_id();
        c->cmsg_level = SOL_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        // The length in the header leaves out the padding at the end, the space returned includes
        // it: the caller adds up what the buffer holds.
        return CMSG_SPACE(sizeof info);
    }
    in_pktinfo info{};
    // The conversion from IPv6 throws unless the address is mapped; the first test of this
    // function has turned the others away.
    asio::ip::address_v4 a = from.is_v4() ? from.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
    info.ipi_spec_dst.s_addr = htonl(a.to_uint());
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

}  // namespace

int report_destinations(int fd) {
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return last_errno();
    int on = 1;
    if (self.ss_family == AF_INET6) {
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) return last_errno();
        // IPv4 datagrams of a dual-stack socket then also carry IPv4's own
        // report, the only one that names an interface address for a
        // broadcast; an IPv6-only socket never gets one.
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        return 0;
    }
    return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 ? 0 : last_errno();
}

// names_ and ctl_ take their sizes from msgs_, so msgs_ must stay declared before them. A maximum
// of 0 becomes 1.
BatchReceiver::BatchReceiver(size_t max_datagrams, Destinations destinations)
    : msgs_(std::max<size_t>(1, max_datagrams)),
      names_(msgs_.size()),
      ctl_(destinations == Destinations::kOn ? msgs_.size() : 0) {}

BatchResult BatchReceiver::receive(int fd, std::span<iovec> bufs) {
    const size_t n = std::min(bufs.size(), msgs_.size());
    for (size_t i = 0; i < n; i++) {
        // The kernel writes the lengths it used back into the header; without a reset, a short
        // name or control length from the last call would cut this one's.
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_iov = &bufs[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &names_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        if (!ctl_.empty()) {
            msgs_[i].msg_hdr.msg_control = ctl_[i].bytes;
            msgs_[i].msg_hdr.msg_controllen = sizeof ctl_[i].bytes;
        }
    }
    for (;;) {
        int got = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
        if (got >= 0) return {static_cast<size_t>(got), 0};
        int e = last_errno();
        if (e != EINTR) return {0, e};
    }
}

// The families must agree too: on a dual-stack socket an IPv4 peer shows up as a mapped IPv6
// address, which does not equal a plain IPv4 endpoint.
bool BatchReceiver::from(size_t i, const asio::ip::udp::endpoint& who) const {
    const sockaddr_storage& s = names_[i];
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

asio::ip::udp::endpoint BatchReceiver::source(size_t i) const {
    asio::ip::udp::endpoint out;
    // The kernel has set msg_namelen to the size of the address it wrote; the minimum keeps the
    // copy inside the endpoint.
    size_t len = std::min<size_t>(msgs_[i].msg_hdr.msg_namelen, out.capacity());
    std::memcpy(out.data(), &names_[i], len);
    out.resize(len);
    return out;
}

asio::ip::address BatchReceiver::destination(size_t i) const {
    if (ctl_.empty()) return {};
    asio::ip::address v6;
    // CMSG_NXTHDR takes a non-const header; it only reads it.
    auto* hdr = const_cast<msghdr*>(&msgs_[i].msg_hdr);
    // A dual-stack socket can attach both reports to one datagram. The IPv4 one returns at once
    // while the IPv6 one is only remembered, so IPv4 wins in either order.
    for (cmsghdr* c = CMSG_FIRSTHDR(hdr); c != nullptr; c = CMSG_NXTHDR(hdr, c)) {
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // The kernel's address to answer from: the destination of a
            // unicast datagram, the interface's own for a broadcast.
            asio::ip::address_v4 a(ntohl(info.ipi_spec_dst.s_addr));
            if (a.is_multicast()) return {};
            return a;
        }
        if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), info.ipi6_addr.s6_addr, b.size());
            asio::ip::address_v6 a(b);
            if (a.is_multicast()) continue;
            // Only a link-local address gets a scope: put_source turns a scope into an interface
            // index, which would tie replies from other addresses to one interface.
            if (a.is_link_local()) a.scope_id(static_cast<asio::ip::scope_id_type>(info.ipi6_ifindex));
            v6 = a;
        }
    }
    // Still unspecified if no report matched, which send() reads as leaving the source to the
    // route.
    return v6;
}

BatchSender::BatchSender(Segmentation segmentation) : segmenting_(segmentation == Segmentation::kOn) {}

BatchResult BatchSender::send(int fd, const asio::ip::udp::endpoint& to, std::span<iovec> datagrams,
                              const asio::ip::address& from) {
    const size_t n = datagrams.size();
    if (n == 0) return {};
    const bool pinned = !from.is_unspecified();
    // One header per datagram is the most a batch can need, since each message carries at least
    // one.
    if (msgs_.size() < n) {
        msgs_.resize(n);
        per_msg_.resize(n);
    }
    if (ctl_.size() < n && (segmenting_ || pinned)) ctl_.resize(n);
    // Asio's endpoint already holds the sockaddr the kernel wants.
    auto* name = const_cast<sockaddr*>(to.data());
    auto namelen = static_cast<socklen_t>(to.size());
    // Holds for this call only, whereas segmenting_, once cleared, stays off for the sender's
    // life.
    bool plain = !segmenting_;
    for (;;) {
        size_t m = 0;
        for (size_t i = 0; i < n;) {
            const size_t size = datagrams[i].iov_len;
            size_t j = i + 1, total = size;
            // An empty datagram cannot set a segment size, so it goes alone.
            if (!plain && size > 0 && size < segment_limit_) {
                // Lengths 1200, 1200, 1200, 500, 1200 make two messages: the first four datagrams
                // with segment size 1200, then the last alone. A long run of 1200 stops at 54
                // datagrams, 64800 bytes, as one more would pass kMaxUdpLen.
                while (j < n && datagrams[j].iov_len == size && total + size <= kMaxUdpLen) {
                    total += size;
                    j++;
                }
                // The last segment may be shorter.
                if (j < n && datagrams[j].iov_len > 0 && datagrams[j].iov_len < size &&
                    total + datagrams[j].iov_len <= kMaxUdpLen)
                    j++;
            }
            // The message points at the run's own iovecs, so joining datagrams copies no payload.
            mmsghdr& msg = msgs_[m];
            msg = mmsghdr{};
            msg.msg_hdr.msg_name = name;
            msg.msg_hdr.msg_namelen = namelen;
            msg.msg_hdr.msg_iov = &datagrams[i];
            msg.msg_hdr.msg_iovlen = j - i;
            if (j - i > 1 || pinned) {
                // The full size comes first because CMSG_FIRSTHDR gives null for a buffer too
                // short for a header; it is cut to the used part below.
                msg.msg_hdr.msg_control = ctl_[m].bytes;
                msg.msg_hdr.msg_controllen = sizeof ctl_[m].bytes;
                cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
                size_t used = 0;
                if (j - i > 1) {
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    // Fits 16 bits: a run forms only below segment_limit_, which starts at
                    // kMaxUdpLen and only falls.
                    uint16_t seg = static_cast<uint16_t>(size);
                    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
                    used = CMSG_SPACE(sizeof(uint16_t));
                    // Not CMSG_NXTHDR: it reads the next header, which
                    // is not written yet.
                    c = reinterpret_cast<cmsghdr*>(ctl_[m].bytes + used);
                }
                if (pinned) used += put_source(c, to, from);
                // Zero when put_source took nothing and there is no segment size, so the kernel
                // sees no control data.
                msg.msg_hdr.msg_controllen = used;
            }
            per_msg_[m++] = j - i;
            i = j;
        }
        int r = ::sendmmsg(fd, msgs_.data(), static_cast<unsigned>(m), MSG_DONTWAIT);
        if (r > 0) {
            // sendmmsg counts messages, the caller datagrams: with runs of 4 and 1, a result of 1
            // means 4 sent.
            size_t sent = 0;
            for (size_t k = 0; k < static_cast<size_t>(r); k++) sent += per_msg_[k];
            return {sent, 0};
        }
        int e = last_errno();
        if (e == EINTR) continue;
        // Tested before the fallback, as a full send buffer says nothing about segmentation.
        if (e == EAGAIN) return {0, e};
        // sendmmsg fails only when its first message does; a later failure shows as a short count.
        // So the first run alone tells whether segmentation was involved.
        if (per_msg_[0] > 1) {
            // The segmented send failed: the kernel or the device cannot
            // segment at all, or not at this size on this route.
            if (e == EINVAL || e == EMSGSIZE) segment_limit_ = datagrams[0].iov_len;
            else if (e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP) segmenting_ = false;
            // Nothing has gone yet, so the whole batch is rebuilt. Each message then holds one
            // datagram, so this branch cannot be taken twice in a call.
            plain = true;
            continue;
        }
        return {0, e};
    }
}

}  // namespace net
