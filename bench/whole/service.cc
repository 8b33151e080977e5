/*
 * Serves the far end of each measured connection: one thread accepts on loopback and gives each
 * connection a detached thread, which reads the header and runs the transfer it names, or echoes
 * at once in raw mode. Both ends take expected bytes from one shared block indexed by stream
 * offset, so they need to agree only on the offset. Connection threads reach the Service only
 * through a shared State, so they can outlive it.
 */
#include "service.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace wholebench {

namespace {

using namespace std::chrono_literals;

// Long enough for the idle measurement, short enough that a lost peer
// cannot keep a thread forever.
constexpr auto kServeTimeout = 120s;
constexpr size_t kChunk = 256 << 10;

void serve_upload(int fd, uint64_t count) {
    std::vector<uint8_t> buf(kChunk);
    uint64_t got = 0;
    bool ok = true;
    while (got < count) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), count - got));
        auto n = recv_some(fd, std::span(buf.data(), want));
        if (!n.ok() || n.value() == 0) return;  // the harness sees the missing ack
        // A mismatch does not end the loop: the rest is still drained, so the sender can finish
        // writing and then read its 'X'. Later chunks skip the compare, as the verdict is settled.
        if (ok && !Pattern::get().matches(got, std::span(buf.data(), n.value()))) ok = false;
        got += n.value();
    }
    uint8_t ack = ok ? kUploadOk : kUploadCorrupt;
    (void)send_all(fd, std::span(&ack, 1));
    // Waits for the harness to close, so the ack is never cut off by a reset.
    (void)recv_some(fd, std::span(buf.data(), 1));
}

void serve_echo(int fd) {
    uint8_t buf[16384];
    for (;;) {
        auto n = recv_some(fd, std::span(buf, sizeof buf));
        if (!n.ok() || n.value() == 0) return;
        if (send_all(fd, std::span(buf, n.value()))) return;
    }
}

// Takes ownership of `raw`: the socket closes when this returns, whichever path it leaves by.
void serve(int raw, bool raw_echo) {
    Fd fd(raw);
    set_timeouts(fd.get(), kServeTimeout);
    set_nodelay(fd.get());
    if (raw_echo) return serve_echo(fd.get());
    uint8_t h[kHeaderSize];
    if (recv_full(fd.get(), std::span(h, sizeof h))) return;
    uint64_t count = 0;
    // Folds from the highest byte down. A count of 258 arrives as 2, 1 and six zeros in h[1] to
    // h[8]; the zeros leave 0, h[2] gives 1, and h[1] gives 1 * 256 + 2 = 258.
    for (int i = 8; i >= 1; i--) count = (count << 8) | h[i];
    // An op byte outside the three cases matches nothing, so the connection closes without an
    // answer.
    switch (static_cast<Op>(h[0])) {
        case Op::kUpload: serve_upload(fd.get(), count); break;
        case Op::kDownload:
            // After a complete send, waits for the peer to close or send a byte before closing
            // this end; a failed send closes at once.
            if (!send_pattern(fd.get(), count)) {
                uint8_t b;
                (void)recv_some(fd.get(), std::span(&b, 1));
            }
            break;
        case Op::kEcho: serve_echo(fd.get()); break;
    }
}

struct ConnArgs {
    int fd;
    std::shared_ptr<Service::State> state;
};

void* conn_main(void* p) {
    std::unique_ptr<ConnArgs> args(static_cast<ConnArgs*>(p));
    serve(args->fd, args->state->raw_echo);
    // serve() has already closed the socket here, so a connection counts as active until its
    // descriptor is gone.
    args->state->active--;
    return nullptr;
}

}  // namespace

std::array<uint8_t, kHeaderSize> header(Op op, uint64_t count) {
    std::array<uint8_t, kHeaderSize> h{};
    h[0] = static_cast<uint8_t>(op);
    for (int i = 1; i <= 8; i++) {
        h[i] = static_cast<uint8_t>(count);
        count >>= 8;
    }
    return h;
}

Pattern::Pattern() : block_(new uint8_t[kSize]) {
    // A xorshift generator with a fixed start, so every process builds the same block. The start
    // must not be zero, since zero would stay zero through all three steps.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kSize; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        block_[i] = static_cast<uint8_t>(x >> 24);
    }
}

const Pattern& Pattern::get() {
    static const Pattern kP;
    return kP;
}

std::span<const uint8_t> Pattern::at(uint64_t offset) const {
    // Offset 1048577 in a block of 1048576 bytes gives o = 1 and a span of 1048575 bytes. The span
    // is never empty, so the loops in fill() and matches() always advance.
    size_t o = static_cast<size_t>(offset % kSize);
    return std::span(block_.get() + o, kSize - o);
}

void Pattern::fill(uint64_t offset, std::span<uint8_t> into) const {
    while (!into.empty()) {
        auto from = at(offset);
        size_t n = std::min(from.size(), into.size());
        std::memcpy(into.data(), from.data(), n);
        into = into.subspan(n);
        offset += n;
    }
}

bool Pattern::matches(uint64_t offset, std::span<const uint8_t> data) const {
    while (!data.empty()) {
        auto want = at(offset);
        size_t n = std::min(want.size(), data.size());
        if (std::memcmp(want.data(), data.data(), n) != 0) return false;
        data = data.subspan(n);
        offset += n;
    }
    return true;
}

base::Error send_pattern(int fd, uint64_t count) {
    uint64_t sent = 0;
    while (sent < count) {
        auto chunk = Pattern::get().at(sent);
        size_t n = static_cast<size_t>(std::min<uint64_t>({chunk.size(), kChunk, count - sent}));
        if (auto err = send_all(fd, chunk.first(n))) return err;
        sent += n;
    }
    return {};
}

// Stops at the first bad chunk, unlike the upload side. The error's range is that of the received
// chunk, not the exact byte.
base::Error recv_pattern(int fd, uint64_t count) {
    std::vector<uint8_t> buf(kChunk);
    uint64_t got = 0;
    while (got < count) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), count - got));
        auto n = recv_some(fd, std::span(buf.data(), want));
        if (!n.ok()) return base::wrapf(n.error(), "after {} of {} bytes: {}", got, count, n.error());
        if (n.value() == 0) return base::errorf("EOF after {} of {} bytes", got, count);
        if (!Pattern::get().matches(got, std::span(buf.data(), n.value()))) {
            return base::errorf("corrupt data between byte {} and {}", got, got + n.value());
        }
        got += n.value();
    }
    return {};
}

base::Result<std::unique_ptr<Service>> Service::start(bool raw_echo) {
    std::unique_ptr<Service> s(new Service);
    s->state_->raw_echo = raw_echo;
    auto l = listen_loopback(s->port_, 4096);
    if (!l.ok()) return l.error();
    s->listener_ = std::move(l.value());
    // Builds the block before any connection arrives, so its cost does not land in the first
    // measured transfer.
    Pattern::get();
    s->acceptor_ = std::thread([p = s.get()] { p->accept_loop(); });
    return s;
}

void Service::accept_loop() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 << 10);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    while (!state_->closing) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The destructor's shutdown makes accept fail, and `closing` tells that from a passing
            // failure such as running out of descriptors, which is retried after a pause instead
            // of spinning.
            if (state_->closing) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Counted before the thread exists, so its decrement cannot come first; a failed create
        // takes the count back. Only a successful create hands `args` and the descriptor to
        // conn_main.
        state_->active++;
        pthread_t t;
        auto* args = new ConnArgs{fd, state_};
        if (pthread_create(&t, &attr, conn_main, args) != 0) {
            delete args;
            ::close(fd);
            state_->active--;
        }
    }
    pthread_attr_destroy(&attr);
}

Service::~Service() {
    // Set before the shutdown, so the accept it wakes finds the flag up. The join must finish
    // before members go, as the acceptor uses them through a plain pointer; it is skipped when
    // start() failed before making the thread.
    state_->closing = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    // Connection threads hold the shared state and end on their own when
    // their peers close (or at their timeout).
}

}  // namespace wholebench
