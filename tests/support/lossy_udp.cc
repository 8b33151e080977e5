/*
 * Relays datagrams between clients and one upstream port, dropping, doubling or delaying them by
 * seeded odds. A single thread does all the relaying: each round it sends the held datagrams that
 * have come due, polls the front socket and the sockets toward upstream, and passes what it reads
 * to take(), which settles its fate. Only the counts are shared with the test thread under the
 * mutex; the stop flag is atomic.
 */
#include "support/lossy_udp.h"

#include "support/loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// The kernel's default buffers drop bursts long before the odds do.
constexpr int kBuffer = 4 << 20;

constexpr int kMaxWaitMs = 20;  // how late stop() may be noticed

}  // namespace

LossyUdp::LossyUdp(uint16_t upstream_port, Odds chances, uint32_t seed) : odds(chances), rng_(seed) {
    up_ = loopback_addr(upstream_port);
    front_ = bind_loopback(SOCK_DGRAM, port_, kBuffer);
    if (front_ < 0) throw std::runtime_error(std::string("lossy UDP path: front socket: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

// The thread must be joined before the descriptors are closed, since it polls and sends on them
// until it ends. Datagrams still held are dropped.
LossyUdp::~LossyUdp() {
    stop_ = true;
    thread_.join();
    close(front_);
    for (auto& [key, back] : backs_) close(back.fd);
}

LossyUdp::Counts LossyUdp::counts() const {
    std::lock_guard lk(mu_);
    return counts_;
}

// Draws from the generator in a fixed order (loss, then duplication only
// when asked for, then delay per copy), so one seed gives one pattern.
void LossyUdp::take(int from_fd, const sockaddr_in& to, const uint8_t* d, size_t n) {
    // A draw falls in 0..99, so 30 percent drops draws 0 to 29, 0 never drops and 100 always does.
    if (static_cast<int>(rng_() % 100) < odds.loss_pct) {
        count([](Counts& c) { c.lost++; });
        return;
    }
    int copies = 1;
    if (odds.dup_pct > 0 && static_cast<int>(rng_() % 100) < odds.dup_pct) {
        copies = 2;
        count([](Counts& c) { c.duplicated++; });
    }
    // Each copy draws its own delay, so one of a pair may go at once and the other later. Passed
    // plus delayed therefore equals the datagrams not lost plus those duplicated.
    for (int i = 0; i < copies; i++) {
        if (static_cast<int>(rng_() % 100) < odds.delay_pct) {
            // Both ends are included: 5 to 60 ms gives a span of 56 and offsets of 0 to 55. A
            // maximum below the minimum gives a span of 1, so the delay is the minimum.
            uint32_t span = static_cast<uint32_t>(std::max(0, odds.delay_max_ms - odds.delay_min_ms)) + 1;
            auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(odds.delay_min_ms + rng_() % span);
            // The bytes are copied because the caller reads the next datagram into the same
            // buffer.
            held_.push_back(Held{at, from_fd, to, std::vector<uint8_t>(d, d + n)});
            count([](Counts& c) { c.delayed++; });
        } else {
            sendto(from_fd, d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            count([](Counts& c) { c.passed++; });
        }
    }
}

int LossyUdp::release_due() {
    auto now = std::chrono::steady_clock::now();
    // The sort is stable, so datagrams due at the same instant keep the order they were held in.
    std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.at < b.at; });
    size_t due = 0;
    for (; due < held_.size() && held_[due].at <= now; due++) {
        const Held& h = held_[due];
        sendto(h.fd, h.d.data(), h.d.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(due));
    if (held_.empty()) return kMaxWaitMs;
    auto until = std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().at - now).count();
    // With the next one due in 7 ms this gives 7; due in 45 ms it gives 20, so that the stop flag
    // is still looked at in time.
    return static_cast<int>(std::clamp<long long>(until, 0, kMaxWaitMs));
}

void LossyUdp::run() {
    std::vector<uint8_t> buf(64 << 10);  // any datagram whole: a cut one would be corruption we made
    std::vector<pollfd> fds;
    std::vector<const Back*> owners;  // the back of each fds entry after the front
    while (!stop_) {
        int wait = release_due();
        fds.assign(1, pollfd{front_, POLLIN, 0});
        owners.clear();
        for (auto& [key, back] : backs_) {
            fds.push_back({back.fd, POLLIN, 0});
            // Pointers into the map stay good when a new client is added below, because std::map
            // does not move its nodes. That client's socket joins the poll in the next round.
            owners.push_back(&back);
        }
        if (poll(fds.data(), fds.size(), wait) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(front_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &len);
            if (n > 0) {
                // Address and port stay in network byte order; they serve only to tell clients
                // apart.
                Key key{from.sin_addr.s_addr, from.sin_port};
                auto it = backs_.find(key);
                if (it == backs_.end()) {
                    uint16_t unused;
                    int fd = bind_loopback(SOCK_DGRAM, unused, kBuffer);
                    // Connected, so that only upstream's answers come back through it.
                    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&up_), sizeof up_) != 0) {
                        close(fd);
                        fd = -1;
                    }
                    if (fd < 0) continue;  // this datagram is lost; the next one tries again
                    it = backs_.emplace(key, Back{fd, from}).first;
                    count([](Counts& c) { c.clients++; });
                }
                take(it->second.fd, up_, buf.data(), static_cast<size_t>(n));
            }
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            // fds has the front socket at index 0 and owners does not, hence the i - 1.
            if (n > 0) take(front_, owners[i - 1]->client, buf.data(), static_cast<size_t>(n));
        }
    }
}

}  // namespace testsupport
