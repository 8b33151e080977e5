// A UDP path that loses, duplicates and reorders datagrams on purpose,
// between any number of clients and one upstream port on 127.0.0.1, like a
// bad network in front of a KCP peer. Each client source gets a socket of
// its own toward upstream, as behind a NAT, so every KCP session of a
// process keeps its own path and the answers reach the client they belong
// to. The odds come from a seeded generator: a failing run can be run again.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class LossyUdp {
public:
    // Every datagram, each way: lost with loss_pct; of the rest, sent twice
    // with dup_pct; each copy then held back with delay_pct for
    // delay_min_ms..delay_max_ms, so that later ones overtake it.
    struct Odds {
        int loss_pct = 0;
        int dup_pct = 0;
        int delay_pct = 0;
        int delay_min_ms = 5;
        int delay_max_ms = 60;
    };
    struct Counts {
        uint64_t passed = 0;      // copies sent on at once
        uint64_t lost = 0;        // datagrams dropped
        uint64_t duplicated = 0;  // datagrams sent twice
        uint64_t delayed = 0;     // copies held back
        int clients = 0;          // client sources seen
    };

    // Throws std::runtime_error when the front socket cannot be made.
    LossyUdp(uint16_t upstream_port, Odds odds, uint32_t seed);
    ~LossyUdp();
    LossyUdp(const LossyUdp&) = delete;
    LossyUdp& operator=(const LossyUdp&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The relay thread keeps counting while the test reads.
    Counts counts() const;

private:
    using Key = std::pair<uint32_t, uint16_t>;  // client address and port
    struct Back {
        int fd;
        sockaddr_in client;
    };
    struct Held {
        std::chrono::steady_clock::time_point at;
        int fd;          // where to send from
        sockaddr_in to;  // and to
        std::vector<uint8_t> d;
    };

    void take(int from_fd, const sockaddr_in& to, const uint8_t* d, size_t n);
    // Sends what is due; the milliseconds until the next held datagram is due.
    int release_due();
    void run();
    template <class F>
    void count(F f) {
        std::lock_guard lk(mu_);
        f(counts_);
    }

    const Odds odds;
    sockaddr_in up_{};
    int front_ = -1;
    uint16_t port_ = 0;
    // Touched by the relay thread alone.
    std::mt19937 rng_;
    std::map<Key, Back> backs_;
    std::vector<Held> held_;

    mutable std::mutex mu_;  // the counts
    Counts counts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testsupport
