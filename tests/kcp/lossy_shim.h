// A UDP relay between a session and its peer that loses, duplicates and
// reorders datagrams on purpose, reproducibly (a seeded generator). The
// first source that reaches the front port is the client; everything the
// peer answers goes back to it.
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
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace kcptest {

// One thread owns both loopback sockets, the generator and the queue of held datagrams, so none of
// these needs a lock; only the counters, which tests read from outside, are guarded. A datagram
// read on either socket goes through the loss, duplication and delay rolls, then is sent out of
// the other socket at once or queued with a due time. The thread's loop releases queued datagrams
// as they fall due, between polls. Destruction stops and joins the thread before closing the
// sockets, and whatever is still queued is discarded.
class LossyShim {
public:
    struct Odds {
        int loss_pct = 10;
        int dup_pct = 5;
        int delay_pct = 10;  // held back 5..40 ms, so later datagrams overtake it
    };
    // A duplicated datagram adds one to duplicated, while each of its copies adds one to passed or
    // delayed. Datagrams rolled on therefore equal lost + passed + delayed - duplicated.
    struct Counts {
        uint64_t passed = 0, lost = 0, duplicated = 0, delayed = 0;
    };

    LossyShim(uint16_t upstream_port, Odds odds, uint32_t seed) : odds_(odds), rng_(seed) {
        front_ = bound_socket();
        back_ = bound_socket();
        sockaddr_in up{};
        up.sin_family = AF_INET;
        up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up.sin_port = htons(upstream_port);
        // Connecting fixes the destination for the plain send() in forward() and makes the kernel
        // deliver only datagrams coming from the upstream port.
        connect(back_, reinterpret_cast<sockaddr*>(&up), sizeof up);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, since the thread uses both sockets as soon as it runs.
        thread_ = std::thread([this] { run(); });
    }
    ~LossyShim() {
        // The loop sees the flag after its current poll, which waits 20 ms at most, so the join is
        // short.
        stop_ = true;
        thread_.join();
        close(front_);
        close(back_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The shim's thread keeps counting while the test reads.
    Counts counts() const {
        std::lock_guard lk(counts_mu_);
        return counts_;
    }

private:
    struct Held {
        std::chrono::steady_clock::time_point at;
        bool upstream;
        // An owned copy, because the receive buffer is reused before the datagram is due.
        std::vector<uint8_t> d;
    };

    static int bound_socket() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free one, which the constructor reads back for the front
        // socket.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }

    void forward(bool upstream, const uint8_t* d, size_t n) {
        // Until a client has been seen there is no return address, and downstream datagrams are
        // dropped here.
        if (upstream) send(back_, d, n, 0);
        else if (have_client_) sendto(front_, d, n, 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
    }

    void bump(uint64_t Counts::*field) {
        std::lock_guard lk(counts_mu_);
        ++(counts_.*field);
    }

    void take(bool upstream, const uint8_t* d, size_t n) {
        // Rolls run from 0 to 99, so a loss_pct of 10 drops on 0 to 9, 0 never drops and 100
        // always does. The seed fixes the sequence of rolls; which datagram meets which roll
        // depends on arrival order.
        int roll = static_cast<int>(rng_() % 100);
        if (roll < odds_.loss_pct) {
            bump(&Counts::lost);
            return;
        }
        roll = static_cast<int>(rng_() % 100);
        int copies = roll < odds_.dup_pct ? 2 : 1;
        if (copies == 2) bump(&Counts::duplicated);
        for (int i = 0; i < copies; i++) {
            // Each copy rolls separately, so one may go at once while its twin is held.
            if (static_cast<int>(rng_() % 100) < odds_.delay_pct) {
                bump(&Counts::delayed);
                auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + rng_() % 36);
                held_.push_back(Held{at, upstream, std::vector<uint8_t>(d, d + n)});
            } else {
                bump(&Counts::passed);
                forward(upstream, d, n);
            }
        }
    }

    void run() {
        uint8_t buf[2048];
        while (!stop_) {
            auto now = std::chrono::steady_clock::now();
            // Stable, so datagrams due at the same instant leave in the order they were queued.
            std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.at < b.at; });
            while (!held_.empty() && held_.front().at <= now) {
                forward(held_.front().upstream, held_.front().d.data(), held_.front().d.size());
                held_.erase(held_.begin());
            }
            int wait = 20;
            // With 33 ms to go the poll waits 20, then about 13; a remainder under 1 ms truncates
            // to 0 and polls without waiting.
            if (!held_.empty())
                wait = std::clamp<int>(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            held_.front().at - now).count()), 0, 20);
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            // A timeout returns to the top, where due datagrams are released and the stop flag is
            // checked.
            if (poll(p, 2, wait) <= 0) continue;
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(front_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    if (!have_client_) {
                        client_ = from;
                        have_client_ = true;
                    }
                    take(true, buf, static_cast<size_t>(n));
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = recv(back_, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) take(false, buf, static_cast<size_t>(n));
            }
        }
    }

    Odds odds_;
    std::mt19937 rng_;
    int front_ = -1, back_ = -1;
    uint16_t port_ = 0;
    sockaddr_in client_{};
    bool have_client_ = false;
    std::vector<Held> held_;
    mutable std::mutex counts_mu_;
    Counts counts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kcptest
