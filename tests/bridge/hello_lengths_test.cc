// The lengths of the client hello on the wire, ours beside those of
// obfs4proxy's own client (Debian's, in managed client mode): a censor who
// sees hello lengths from one that never come from the other can tell the
// two apart. Both clients dial a sink that reads the hello, notes its length
// and hangs up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "bridge/dialer.h"
#include "obfs4/handshake.h"
#include "peers/obfs4_client.h"
#include "peers/obfs4_server.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kShortest = obfs4::kClientHandshakeLength + obfs4::kClientMinPadLength;  // 141
constexpr size_t kLongest = obfs4::kMaxHandshakeLength;                                   // 8192
constexpr size_t kSamples = 4000;
constexpr int kParallel = 8;

// Runs `one` kSamples times on kParallel threads; false if any failed.
template <typename F>
bool run_parallel(F one) {
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kParallel; t++)
        threads.emplace_back([&] {
            while (next++ < static_cast<int>(kSamples) && ok)
                if (!one()) ok = false;
        });
    for (auto& t : threads) t.join();
    return ok;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Accepts connections one at a time; a hello is whatever comes before the
// client falls silent for 20 ms (it waits for the server's answer then).
class HelloSink {
public:
    HelloSink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HelloSink() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits (boundedly) until `n` hellos have come; their lengths.
    std::vector<size_t> wait_count(size_t n, std::chrono::milliseconds within = 60s) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, within, [&] { return lengths_.size() >= n; });
        std::vector<size_t> out;
        out.swap(lengths_);
        return out;
    }

private:
    void serve() {
        std::vector<std::thread> readers;
        while (!stop_) {
            if (!readable(fd_, 20)) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) readers.emplace_back([this, c] { read_hello(c); });
        }
        for (auto& t : readers) t.join();
    }
    void read_hello(int c) {
        size_t total = 0;
        char buf[16384];
        auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until && readable(c, total == 0 ? 3000 : 20)) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
        ::close(c);
        std::lock_guard lk(mu_);
        lengths_.push_back(total);
        cv_.notify_all();
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<size_t> lengths_;
};

bool send_all(int fd, const std::vector<uint8_t>& b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

bool recv_exactly(int fd, size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n && readable(fd, 5000)) {
        ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return got == n;
}

// One CONNECT through obfs4proxy's SOCKS5 port, the bridge arguments in the
// username as the pluggable-transport protocol has them.
bool obfs4proxy_connect(uint16_t socks_port, const std::string& args, uint16_t to) {
    int fd = testsupport::connect_loopback(socks_port);
    if (fd < 0) return false;
    std::vector<uint8_t> auth = {1, static_cast<uint8_t>(args.size())};
    auth.insert(auth.end(), args.begin(), args.end());
    auth.insert(auth.end(), {1, 0});
    bool ok = send_all(fd, {5, 1, 2}) && recv_exactly(fd, 2) && send_all(fd, auth) && recv_exactly(fd, 2) &&
              send_all(fd, {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(to >> 8), static_cast<uint8_t>(to)});
    // Its answer comes once the sink has hung up; the hello is all we want.
    if (ok) readable(fd, 5000);
    ::close(fd);
    return ok;
}

struct Seen {
    size_t count = 0, shortest = SIZE_MAX, longest = 0, below_old_floor = 0, outside = 0;
    void add(size_t n) {
        count++;
        shortest = std::min(shortest, n);
        longest = std::max(longest, n);
        if (n < kShortest + 8) below_old_floor++;
        if (n < kShortest || n > kLongest) outside++;
    }
    std::string text() const {
        return std::to_string(shortest) + "-" + std::to_string(longest) + ", " + std::to_string(below_old_floor) +
               " below " + std::to_string(kShortest + 8);
    }
};

TEST(HelloLengths, OursSpanTheRangeObfs4proxysClientSends) {
    HelloSink sink;
    // A real bridge's certificate; the server itself is never dialed.
    testpeers::Obfs4Server bridge("127.0.0.1:9");
    ASSERT_TRUE(bridge.ok()) << bridge.error();

    testpeers::Obfs4Client theirs;
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    const uint16_t socks_port = theirs.socks_port();
    const std::string args = "cert=" + bridge.cert() + ";iat-mode=0";

    Seen real, ours;
    ASSERT_TRUE(run_parallel([&] { return obfs4proxy_connect(socks_port, args, sink.port()); }));
    for (size_t n : sink.wait_count(kSamples)) real.add(n);
    auto dialer = bridge::new_dialer_from_cert(bridge.cert());
    ASSERT_TRUE(dialer.ok()) << dialer.error().text();
    // The sink never answers, so every dial fails once it hangs up.
    ASSERT_TRUE(run_parallel([&] { return !base::block_on(dialer.value()->dial("tcp", sink.address())).ok(); }));
    for (size_t n : sink.wait_count(kSamples)) ours.add(n);
    ASSERT_EQ(real.count, kSamples);
    ASSERT_EQ(ours.count, kSamples);
    std::cout << "[ figures  ] hello lengths over " << kSamples << " connections each: obfs4proxy " << real.text()
              << "; ours " << ours.text() << "\n";

    // Neither sends a length outside [141, 8192]: ours is theirs.
    EXPECT_EQ(real.outside, 0u) << real.text();
    EXPECT_EQ(ours.outside, 0u) << ours.text();
    // Uniform over 8052 lengths, 4000 draws come within 25 of either end
    // all but once in 10^5 runs: both clients reach down to the floor and up
    // to the ceiling alike (a floor of 85 octets, 8 above, would still pass
    // here; obfs4_test shows that ours reaches 141 itself).
    for (const Seen* s : {&real, &ours}) {
        EXPECT_LE(s->shortest, kShortest + 25) << s->text();
        EXPECT_GE(s->longest, kLongest - 25) << s->text();
    }
}

}  // namespace
