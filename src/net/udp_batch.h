// Batched datagram I/O on a non-blocking UDP socket: one recvmmsg takes what
// is waiting, one sendmmsg sends a batch to one peer. The socket stays under
// Asio, which only tells the callers when it is readable or writable; the
// buffers stay the callers', one iovec per datagram, so each keeps its own
// memory scheme (pooled blocks, fixed rings) and the steady path allocates
// nothing here.
//
// On a socket bound to a wildcard address, the receiver can also tell the
// local address each datagram was sent to (report_destinations), and the
// sender can send from it: a client takes replies only from the address it
// sent to, which on a host of several addresses is not always the one the
// routing table would pick.
//
// Every call reports the same way: a BatchResult whose `err` is 0 or a
// positive errno. EAGAIN means the socket would have blocked: nothing was
// waiting, or its send buffer is full. What to do about it is the caller's.
#pragma once

#include <asio/ip/udp.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/limits.h"

namespace net {

struct BatchResult {
    size_t count = 0;  // datagrams received or sent
    int err = 0;       // 0, or the errno that stopped the call
};

// Asks the kernel to tell, with every datagram `fd` receives, the local
// address it was sent to (IP_PKTINFO, or IPV6_RECVPKTINFO on an IPv6
// socket, IPv4 datagrams of a dual-stack one included). 0 or the errno.
int report_destinations(int fd);

// Receives up to `max_datagrams` datagrams per call, each into a buffer of
// the caller's.
class BatchReceiver {
public:
    // With kOn, each receive also takes the local addresses that
    // report_destinations has the kernel tell.
    enum class Destinations { kOff, kOn };

    explicit BatchReceiver(size_t max_datagrams, Destinations destinations = Destinations::kOff);
    BatchReceiver(const BatchReceiver&) = delete;
    BatchReceiver& operator=(const BatchReceiver&) = delete;

    size_t max_datagrams() const { return msgs_.size(); }

    // Datagram i goes into bufs[i]; at most max_datagrams() of them are
    // used. A datagram longer than its buffer arrives cut to it. Never
    // waits; interrupted calls are repeated.
    BatchResult receive(int fd, std::span<iovec> bufs);

    // Of the last receive, i < its count.
    size_t length(size_t i) const { return msgs_[i].msg_len; }
    // Whether datagram i came from exactly this address and port.
    bool from(size_t i, const asio::ip::udp::endpoint& who) const;
    asio::ip::udp::endpoint source(size_t i) const;
    // The local address to answer datagram i from: the one it was sent to
    // (an IPv4 address for an IPv4 datagram, on a dual-stack socket too; a
    // link-local one with its interface as the scope). For a broadcast it
    // is the receiving interface's own address; unspecified for multicast,
    // and when the kernel did not tell.
    asio::ip::address destination(size_t i) const;

private:
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo))];
    };
    std::vector<mmsghdr> msgs_;
    std::vector<sockaddr_storage> names_;
    std::vector<Control> ctl_;  // one per datagram with kOn, else none
};

// Sends a batch of datagrams to one peer in one sendmmsg call. With
// segmentation on, runs of equal-sized datagrams go as one segmented send
// (UDP GSO), which the kernel splits into the same datagrams again; where
// the kernel or the route cannot do that, the batch goes one by one instead,
// so that a failure concerns only the datagram it belongs to.
class BatchSender {
public:
    enum class Segmentation { kOff, kOn };

    explicit BatchSender(Segmentation segmentation);

    // Sends from the front of `datagrams`, one iovec each, and counts the
    // datagrams that went: maybe fewer than given, when the kernel took only
    // part. When none went, `err` is the errno of the datagram at the front.
    // The header arrays grow to the largest batch ever given and are kept.
    // A `from` that is not unspecified is the local address they go out
    // from (as BatchReceiver::destination gives it), whatever the route
    // would pick; the socket's port stays theirs.
    BatchResult send(int fd, const asio::ip::udp::endpoint& to, std::span<iovec> datagrams,
                     const asio::ip::address& from = {});

    bool segmenting() const { return segmenting_; }

private:
    bool segmenting_;
    // Runs of datagrams at least this long go one by one: a route refused
    // a segmented send of this size.
    size_t segment_limit_ = kMaxUdpLen;
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))];
    };
    std::vector<mmsghdr> msgs_;
    std::vector<size_t> per_msg_;  // datagrams in each message
    std::vector<Control> ctl_;
};

}  // namespace net
