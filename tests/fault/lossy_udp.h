// A UDP path that loses and reorders datagrams on purpose, between any
// number of clients and one upstream port, like a bad network in front of a
// KCP bridge. Each client source gets a socket of its own toward upstream,
// as behind a NAT, so every KCP session of a process keeps its own path.
// The odds come from a seeded generator: a failing run can be run again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace faulttest {

class LossyUdp {
public:
    struct Odds {
        int loss_pct = 30;     // each way
        int reorder_pct = 20;  // of the rest: held back 5..60 ms, so later ones overtake
    };
    struct Counts {
        uint64_t passed = 0, lost = 0, reordered = 0;
        int clients = 0;
    };

    LossyUdp(uint16_t upstream_port, Odds odds, uint32_t seed) : odds_(odds), rng_(seed) {
        up_.sin_family = AF_INET;
        up_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up_.sin_port = htons(upstream_port);
        front_ = socket_on_loopback();
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LossyUdp() {
        stop_ = true;
        thread_.join();
        close(front_);
        for (auto& [key, fd] : backs_) close(fd);
    }
    LossyUdp(const LossyUdp&) = delete;
    LossyUdp& operator=(const LossyUdp&) = delete;

    uint16_t port() const { return port_; }
    Counts counts() const {
        std::lock_guard lk(mu_);
        return counts_;
    }

private:
    using Key = std::pair<uint32_t, uint16_t>;  // client address and port
    struct Held {
        std::chrono::steady_clock::time_point at;
        int fd;           // where to send from
        sockaddr_in to;   // and to
        std::vector<uint8_t> d;
    };

    static int socket_on_loopback() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }

    // Loses it, holds it back or sends it on.
    void take(int from_fd, const sockaddr_in& to, const uint8_t* d, size_t n) {
        std::lock_guard lk(mu_);
        if (static_cast<int>(rng_() % 100) < odds_.loss_pct) {
            counts_.lost++;
            return;
        }
        if (static_cast<int>(rng_() % 100) < odds_.reorder_pct) {
            counts_.reordered++;
            auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + rng_() % 56);
            held_.push_back(Held{at, from_fd, to, std::vector<uint8_t>(d, d + n)});
            return;
        }
        counts_.passed++;
        sendto(from_fd, d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void release_due() {
        std::lock_guard lk(mu_);
        auto now = std::chrono::steady_clock::now();
        std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.at < b.at; });
        while (!held_.empty() && held_.front().at <= now) {
            const Held& h = held_.front();
            sendto(h.fd, h.d.data(), h.d.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
            held_.erase(held_.begin());
        }
    }

    void run() {
        uint8_t buf[2048];
        while (!stop_) {
            release_due();
            std::vector<pollfd> fds = {{front_, POLLIN, 0}};
            std::vector<std::pair<int, sockaddr_in>> owners;  // back socket and its client
            for (auto& [key, fd] : backs_) {
                fds.push_back({fd, POLLIN, 0});
                owners.push_back({fd, clients_[key]});
            }
            if (poll(fds.data(), fds.size(), 5) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(front_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    Key key{from.sin_addr.s_addr, from.sin_port};
                    auto it = backs_.find(key);
                    if (it == backs_.end()) {
                        it = backs_.emplace(key, socket_on_loopback()).first;
                        clients_[key] = from;
                        std::lock_guard lk(mu_);
                        counts_.clients++;
                    }
                    take(it->second, up_, buf, static_cast<size_t>(n));
                }
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) take(front_, owners[i - 1].second, buf, static_cast<size_t>(n));
            }
        }
    }

    Odds odds_;
    std::mt19937 rng_;
    sockaddr_in up_{};
    int front_ = -1;
    uint16_t port_ = 0;
    std::map<Key, int> backs_;            // touched by the relay thread alone
    std::map<Key, sockaddr_in> clients_;  // likewise
    mutable std::mutex mu_;               // the generator, the held datagrams, the counts
    std::vector<Held> held_;
    Counts counts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace faulttest
