#include "net/udp_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "support/allocation_count.h"
#include "support/netns.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A non-blocking UDP socket on a free loopback port, closed at the end.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int big = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    asio::ip::udp::endpoint endpoint() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return {asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
    }
    void send_to(const Socket& to, const Bytes& d) const {
        auto ep = to.endpoint();
        ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, ep.data(), static_cast<socklen_t>(ep.size())),
                  static_cast<ssize_t>(d.size()));
    }

private:
    int fd_;
};

Bytes seq(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

}  // namespace

// One receive takes what is waiting, up to its batch, each datagram in the
// caller's buffer with its own length and source; an empty socket and a
// broken one are told apart by their errno.
TEST(UdpBatch, ReceiveTakesWhatIsWaiting) {
    Socket rx, a, b;
    net::BatchReceiver receiver(3);
    std::vector<Bytes> bufs(4, Bytes(100));
    std::vector<iovec> iov;
    for (auto& buf : bufs) iov.push_back({buf.data(), buf.size()});

    auto nothing = receiver.receive(rx.fd(), iov);
    EXPECT_EQ(nothing.count, 0u);
    EXPECT_EQ(nothing.err, EAGAIN);

    a.send_to(rx, seq(10, 1));
    b.send_to(rx, seq(150, 2));  // longer than its buffer
    a.send_to(rx, Bytes{});
    b.send_to(rx, seq(5, 3));  // beyond the batch
    auto got = receiver.receive(rx.fd(), iov);
    ASSERT_EQ(got.err, 0);
    ASSERT_EQ(got.count, 3u);
    EXPECT_EQ(receiver.length(0), 10u);
    EXPECT_EQ(Bytes(bufs[0].begin(), bufs[0].begin() + 10), seq(10, 1));
    EXPECT_EQ(receiver.length(1), 100u);
    EXPECT_EQ(bufs[1], seq(100, 2));
    EXPECT_EQ(receiver.length(2), 0u);
    EXPECT_TRUE(receiver.from(0, a.endpoint()));
    EXPECT_FALSE(receiver.from(0, b.endpoint()));
    EXPECT_EQ(receiver.source(1), b.endpoint());
    // An IPv6 address never matches a datagram that came over IPv4.
    EXPECT_FALSE(receiver.from(0, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), a.endpoint().port())));

    auto rest = receiver.receive(rx.fd(), iov);
    EXPECT_EQ(rest.count, 1u);
    EXPECT_EQ(receiver.length(0), 5u);

    auto broken = receiver.receive(-1, iov);
    EXPECT_EQ(broken.count, 0u);
    EXPECT_EQ(broken.err, EBADF);
}

// Without segmentation every datagram is a message of its own, however
// many one batch holds; an error comes back as the positive errno of the
// datagram at the front, whether or not segmentation is on.
TEST(UdpBatch, SendCountsWhatWentAndReportsTheErrno) {
    Socket rx, tx;
    std::vector<Bytes> sent;
    std::vector<iovec> iov;
    for (size_t i = 0; i < 200; i++) sent.push_back(seq(1 + i % 7, static_cast<uint8_t>(i)));
    for (auto& d : sent) iov.push_back({d.data(), d.size()});

    net::BatchSender plain(net::BatchSender::Segmentation::kOff);
    size_t done = 0;
    for (int tries = 0; done < iov.size() && tries < 10; tries++) {
        auto r = plain.send(tx.fd(), rx.endpoint(), std::span(iov).subspan(done));
        ASSERT_EQ(r.err, 0);
        done += r.count;
    }
    ASSERT_EQ(done, sent.size());
    Bytes buf(64);
    for (size_t i = 0; i < sent.size(); i++) {
        ssize_t n = ::recv(rx.fd(), buf.data(), buf.size(), 0);
        ASSERT_EQ(Bytes(buf.begin(), buf.begin() + std::max<ssize_t>(0, n)), sent[i]) << i;
    }

    // The broadcast address of 127/8: this socket may not broadcast.
    asio::ip::udp::endpoint broadcast(asio::ip::make_address("127.255.255.255"), 9);
    for (auto mode : {net::BatchSender::Segmentation::kOff, net::BatchSender::Segmentation::kOn}) {
        net::BatchSender sender(mode);
        std::vector<iovec> run(iov.begin(), iov.begin() + 3);
        for (auto& v : run) v.iov_len = 7;
        auto r = sender.send(tx.fd(), broadcast, run);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.err, EACCES);
    }
}

// A reply leaves from the address its datagram was sent to: a wildcard
// socket on a host of several addresses, reached at one that the route back
// does not pick, where a client takes replies only from the address it sent
// to. In namespaces the test makes; the server's other addresses are on
// subnets of their own, so its route to the client picks its first ones.
TEST(UdpBatch, RepliesLeaveFromTheAddressReached) {
    using P = testsupport::NetnsPair;
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    P pair("corvane-ub");
    if (std::string why = pair.make(); !why.empty()) GTEST_SKIP() << "cannot make network namespaces: " << why;
    ASSERT_EQ(pair.add_second_addresses(), "");
    struct Row {
        const char* name;
        const char* bind;
        const char* client;
        const char* to;      // the server's address the client sends to
        const char* routed;  // what the route would answer from
    } rows[] = {
        {"IPv4", "0.0.0.0", P::kClientAddr, P::kServerOtherAddr, P::kServerAddr},
        {"IPv4 to a dual-stack socket", "::", P::kClientAddr, P::kServerOtherAddr, P::kServerAddr},
        {"IPv6", "::", P::kClientAddr6, P::kServerOtherAddr6, P::kServerAddr6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int server = testsupport::udp_socket_in(pair.server(), row.bind);
        int client = testsupport::udp_socket_in(pair.client(), row.client);
        ASSERT_GE(server, 0);
        ASSERT_GE(client, 0);
        ASSERT_EQ(net::report_destinations(server), 0);
        asio::ip::udp::endpoint bound;
        auto bound_len = static_cast<socklen_t>(bound.capacity());
        ASSERT_EQ(::getsockname(server, bound.data(), &bound_len), 0);
        asio::ip::udp::endpoint to(asio::ip::make_address(row.to), bound.port());
        Bytes hello = seq(20, 1);
        ASSERT_EQ(::sendto(client, hello.data(), hello.size(), 0, to.data(), static_cast<socklen_t>(to.size())), 20);

        pollfd p{server, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        net::BatchReceiver receiver(4, net::BatchReceiver::Destinations::kOn);
        Bytes buf(100);
        iovec in{buf.data(), buf.size()};
        auto got = receiver.receive(server, std::span(&in, 1));
        ASSERT_EQ(got.count, 1u);
        EXPECT_EQ(receiver.destination(0), to.address());
        asio::ip::udp::endpoint peer = receiver.source(0);

        // Replies of one datagram and, segmented, of a run of them.
        Bytes one = seq(30, 2);
        std::vector<Bytes> run(3, seq(100, 3));
        std::vector<iovec> run_iov;
        for (auto& d : run) run_iov.push_back({d.data(), d.size()});
        iovec one_iov{one.data(), one.size()};
        net::BatchSender plain(net::BatchSender::Segmentation::kOff);
        net::BatchSender segmenting(net::BatchSender::Segmentation::kOn);

        ASSERT_EQ(plain.send(server, peer, std::span(&one_iov, 1)).count, 1u);
        auto routed = testsupport::next_datagram(client);
        ASSERT_TRUE(routed);
        EXPECT_EQ(routed->from.address(), asio::ip::make_address(row.routed))
            << "with no source given the route picks the first address";

        ASSERT_EQ(plain.send(server, peer, std::span(&one_iov, 1), receiver.destination(0)).count, 1u);
        ASSERT_EQ(segmenting.send(server, peer, run_iov, receiver.destination(0)).err, 0);
        for (size_t i = 0; i < 1 + run.size(); i++) {
            auto reply = testsupport::next_datagram(client);
            ASSERT_TRUE(reply) << i;
            EXPECT_EQ(reply->from, to) << i;
            EXPECT_EQ(reply->bytes, i == 0 ? one : run[0]) << i;
        }

        // Once warm, a datagram in and its answers out allocate nothing.
        ASSERT_EQ(::sendto(client, hello.data(), hello.size(), 0, to.data(), static_cast<socklen_t>(to.size())), 20);
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        uint64_t before = testsupport::allocations();
        got = receiver.receive(server, std::span(&in, 1));
        asio::ip::address reached = receiver.destination(0);
        auto sent_one = plain.send(server, receiver.source(0), std::span(&one_iov, 1), reached);
        auto sent_run = segmenting.send(server, receiver.source(0), run_iov, reached);
        if (testsupport::counts_allocations()) {
            EXPECT_EQ(testsupport::allocations() - before, 0u);
        }
        EXPECT_EQ(got.count, 1u);
        EXPECT_EQ(sent_one.count + sent_run.count, 1 + run.size());
        for (size_t i = 0; i < 1 + run.size(); i++) {
            auto reply = testsupport::next_datagram(client);
            ASSERT_TRUE(reply) << i;
            EXPECT_EQ(reply->from, to) << i;
        }
        ::close(server);
        ::close(client);
    }
}
