// The censor's own faults, checked on plain sockets across the namespaces'
// wire before any row leans on them: what a client sees when a port is
// refused, blackholed, cut or lossy, and that clearing it opens it again.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "censor/bed.h"

namespace censor {
namespace {

constexpr int kPort = 50001;

sockaddr_in server_addr() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, testsupport::NetnsPair::kServerAddr, &a.sin_addr);
    return a;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// A TCP and a UDP echo on kPort of the bridge's address, inside its namespace.
class Echoes {
public:
    explicit Echoes(const std::string& ns) {
        testsupport::run_in_netns(ns, [&] {
            sockaddr_in a = server_addr();
            tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ok_ = bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp_, 16) == 0 &&
                  bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        });
        threads_.emplace_back([this] {
            while (!stop_) {
                if (!readable(tcp_, 50)) continue;
                int fd = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                conns_.push_back(fd);
                threads_.emplace_back([this, fd] {
                    char buf[512];
                    while (!stop_) {
                        if (!readable(fd, 50)) continue;
                        ssize_t n = read(fd, buf, sizeof buf);
                        if (n <= 0 || send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
                    }
                });
            }
        });
        threads_.emplace_back([this] {
            char buf[2048];
            while (!stop_) {
                if (!readable(udp_, 50)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) sendto(udp_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    ~Echoes() {
        stop_ = true;
        // The acceptor adds threads while it runs: it is joined first.
        threads_.front().join();
        for (size_t i = 1; i < threads_.size(); i++) threads_[i].join();
        for (int fd : conns_) close(fd);
        close(tcp_);
        close(udp_);
    }
    bool ok() const { return ok_; }

private:
    int tcp_ = -1, udp_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
};

// A socket of the client namespace connected (or connecting, for a TCP
// handshake nobody answers) to the bridge's kPort; errno of a failed
// connect in `err`.
int client_socket(const std::string& ns, int type, int& err) {
    int fd = -1;
    err = 0;
    testsupport::run_in_netns(ns, [&] {
        fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = server_addr();
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) err = errno;
    });
    return fd;
}

// What a TCP connect came to within `ms`: 0 connected, an errno, or
// ETIMEDOUT when nothing answered at all.
int tcp_connect_result(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, ms) <= 0) return ETIMEDOUT;
    int e = 0;
    socklen_t len = sizeof e;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
    return e;
}

// One octet out and back within `ms`: 0 when it came back, else the errno
// of the failure or ETIMEDOUT.
int round_trip(int fd, int ms) {
    char c = 'x';
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return errno;
    if (!readable(fd, ms)) return ETIMEDOUT;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n == 1) return 0;
    return n == 0 ? ECONNRESET : errno;
}

class FirewallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
        std::string why = ns_.make();
        ASSERT_TRUE(why.empty()) << why;
        why = firewall_.setup();
        ASSERT_TRUE(why.empty()) << why;
        echoes_ = std::make_unique<Echoes>(ns_.server());
        ASSERT_TRUE(echoes_->ok());
    }
    void TearDown() override { echoes_.reset(); }

    int tcp(int& err) { return client_socket(ns_.client(), SOCK_STREAM, err); }
    int udp(int& err) { return client_socket(ns_.client(), SOCK_DGRAM, err); }

    testsupport::NetnsPair ns_{"corvane-fw"};
    Firewall firewall_{ns_.server(), testsupport::NetnsPair::kServerLink};
    std::unique_ptr<Echoes> echoes_;
};

TEST_F(FirewallTest, NewConnectionsSeeEachFault) {
    struct Case {
        const char* name;
        std::function<std::string(Firewall&)> apply;
        int tcp_connect;  // what a new TCP connect comes to
        int udp;          // what a datagram sent there comes to
    };
    const std::vector<Case> cases = {
        {"open", [](Firewall& f) { return f.clear(kPort); }, 0, 0},
        {"refuse", [](Firewall& f) { return f.refuse(kPort); }, ECONNREFUSED, ECONNREFUSED},
        {"blackhole", [](Firewall& f) { return f.blackhole(kPort); }, ETIMEDOUT, ETIMEDOUT},
        {"cut by drop", [](Firewall& f) { return f.cut(kPort, Cut::kDrop); }, 0, 0},
        {"cut by reset", [](Firewall& f) { return f.cut(kPort, Cut::kReset); }, 0, 0},
        {"cleared again", [](Firewall& f) { return f.clear(kPort); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.apply(firewall_), "");
        int err = 0;
        int t = tcp(err);
        EXPECT_EQ(err ? err : tcp_connect_result(t, 1000), c.tcp_connect) << firewall_.rules();
        close(t);
        int u = udp(err);
        ASSERT_EQ(err, 0);
        // A refused datagram comes back as an ICMP error on the connected
        // socket's next receive.
        EXPECT_EQ(round_trip(u, 1000), c.udp) << firewall_.rules();
        close(u);
    }
}

TEST_F(FirewallTest, CutEndsEstablishedStreamsOnly) {
    struct Case {
        const char* name;
        Cut how;
        int after;  // what the established stream's next round trip comes to
    };
    for (const auto& c : {Case{"drop", Cut::kDrop, ETIMEDOUT}, Case{"reset", Cut::kReset, ECONNRESET}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(firewall_.clear(kPort), "");
        int err = 0;
        int before = tcp(err);
        ASSERT_EQ(tcp_connect_result(before, 1000), 0);
        ASSERT_EQ(round_trip(before, 1000), 0);
        ASSERT_EQ(firewall_.cut(kPort, c.how), "");
        EXPECT_EQ(round_trip(before, 1000), c.after) << firewall_.rules();
        int fresh = tcp(err);
        EXPECT_EQ(tcp_connect_result(fresh, 1000), 0);
        EXPECT_EQ(round_trip(fresh, 1000), 0) << firewall_.rules();
        close(before);
        close(fresh);
    }
}

TEST_F(FirewallTest, LossyUdpDropsItsShareEachWay) {
    ASSERT_EQ(firewall_.lossy_udp(kPort, 50), "");
    int err = 0;
    int u = udp(err);
    ASSERT_EQ(err, 0);
    constexpr int kSent = 1000;
    for (int i = 0; i < kSent; i++) {
        char c = 'x';
        send(u, &c, 1, 0);
        if (i % 100 == 99) std::this_thread::sleep_for(10ms);
    }
    int back = 0;
    char buf[16];
    while (readable(u, 500)) back += recv(u, buf, sizeof buf, 0) == 1;
    close(u);
    // Half lost on the way there and half of the rest on the way back: a
    // quarter returns; the bounds are far outside chance's reach for 1000.
    EXPECT_GT(back, kSent * 15 / 100);
    EXPECT_LT(back, kSent * 35 / 100);
}

}  // namespace
}  // namespace censor
