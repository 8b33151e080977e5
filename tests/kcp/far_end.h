// The far side of the interop tests: a TCP server that the kcp-go peer pipes
// each KCP session to. Every connection starts with a 16-byte header (index
// and size, little-endian); the server then reads `size` bytes and records
// their SHA-256 under the index, while it sends `size` bytes of the index's
// own pattern back, and then one byte "K" once all of the upload is in. Plain threads and blocking sockets, so it shares nothing
// with the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/loopback.h"

namespace kcptest {

// A reproducible byte stream per seed.
class Pattern {
public:
    explicit Pattern(uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ull + 1) {}
    void fill(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (left_ == 0) {
                uint64_t z = (x_ += 0x9e3779b97f4a7c15ull);
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
                word_ = z ^ (z >> 31);
                left_ = 8;
            }
            p[i] = static_cast<uint8_t>(word_);
            word_ >>= 8;
            left_--;
        }
    }

private:
    uint64_t x_, word_ = 0;
    int left_ = 0;
};

inline uint64_t up_seed(uint64_t index) { return 1000 + index; }
inline uint64_t down_seed(uint64_t index) { return 2000 + index; }

class Sha256 {
public:
    Sha256() { crypto_hash_sha256_init(&st_); }
    void add(const uint8_t* p, size_t n) { crypto_hash_sha256_update(&st_, p, n); }
    std::string hex() {
        uint8_t out[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&st_, out);
        return base::hex(out, sizeof out);
    }

private:
    crypto_hash_sha256_state st_;
};

// SHA-256 of the first n bytes of a pattern.
inline std::string pattern_digest(uint64_t seed, uint64_t n) {
    Pattern p(seed);
    Sha256 h;
    std::vector<uint8_t> buf(65536);
    while (n > 0) {
        size_t k = std::min<uint64_t>(n, buf.size());
        p.fill(buf.data(), k);
        h.add(buf.data(), k);
        n -= k;
    }
    return h.hex();
}

class FarEnd {
public:
    // A connection that stalls for `idle` fails instead of hanging the test.
    explicit FarEnd(std::chrono::seconds idle = std::chrono::seconds(60)) : idle_(idle) {
        fd_ = testsupport::listen_loopback(port_, 64);
        if (fd_ < 0) throw std::runtime_error("far end: cannot listen on 127.0.0.1");
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FarEnd() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        acceptor_.join();
        std::vector<std::thread> ts;
        {
            std::lock_guard lk(mu_);
            ts.swap(conns_);
        }
        for (auto& t : ts) t.join();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Digest of what arrived under `index`, or "" when it did not finish in
    // time; an error text when the connection failed.
    std::string wait_digest(uint64_t index, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return results_.count(index) > 0; });
        auto it = results_.find(index);
        return it == results_.end() ? "" : it->second;
    }

private:
    void accept_loop() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard lk(mu_);
            conns_.emplace_back([this, c] { serve(c); });
        }
    }

    bool read_full(int c, uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t k = recv(c, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    void serve(int c) {
        timeval tv{static_cast<time_t>(idle_.count()), 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        uint8_t hdr[16];
        std::string result;
        uint64_t index = UINT64_MAX;
        if (read_full(c, hdr, sizeof hdr)) {
            index = 0;
            uint64_t size = 0;
            for (int i = 7; i >= 0; i--) index = index << 8 | hdr[i];
            for (int i = 15; i >= 8; i--) size = size << 8 | hdr[i];
            std::thread writer([c, index, size] {
                Pattern p(down_seed(index));
                std::vector<uint8_t> buf(32768);
                for (uint64_t left = size; left > 0;) {
                    size_t k = std::min<uint64_t>(left, buf.size());
                    p.fill(buf.data(), k);
                    if (send(c, buf.data(), k, MSG_NOSIGNAL) != static_cast<ssize_t>(k)) return;
                    left -= k;
                }
            });
            Sha256 h;
            std::vector<uint8_t> buf(32768);
            uint64_t left = size;
            while (left > 0) {
                ssize_t k = recv(c, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
                if (k <= 0) break;
                h.add(buf.data(), static_cast<size_t>(k));
                left -= static_cast<uint64_t>(k);
            }
            writer.join();
            result = left == 0 ? h.hex() : "short by " + std::to_string(left) + " bytes";
            // KCP has no end of stream and a session's close does not wait
            // for acks: this byte tells the client that all has arrived.
            if (left == 0) send(c, "K", 1, MSG_NOSIGNAL);
        }
        close(c);
        std::lock_guard lk(mu_);
        if (index != UINT64_MAX) results_[index] = result;
        cv_.notify_all();
    }

    std::chrono::seconds idle_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> conns_;
    std::map<uint64_t, std::string> results_;
};

}  // namespace kcptest
