// What the fault, load and soak tests stand on: corvane-client as a child
// process (with a descriptor limit of its own when asked), its memory and
// descriptors read from /proc, SOCKS5 clients and checked byte streams in
// the test's own io_context, and a destination that ends each exchange
// itself, the way a web server does.
//
// Every network target is on 127.0.0.1; every wait has a limit; every
// process started here is stopped by its own PID.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/procfs.h"

namespace rig {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// ---- the test process's own limits ----

// Raises this process's RLIMIT_NOFILE (soft, and hard when allowed) to at
// least `want`; children started afterwards inherit it. False, with the
// reason, when the system does not allow that many.
bool raise_nofile(uint64_t want, std::string& why);

// ---- a process seen through /proc ----

using testsupport::proc_stats;
using testsupport::ProcStats;

// Samples a process every `period` on a thread of its own until stopped.
class Sampler {
public:
    struct Sample {
        double t = 0;  // seconds since start()
        ProcStats stats;
    };
    Sampler(int pid, std::chrono::milliseconds period);
    ~Sampler();
    void stop();
    std::vector<Sample> samples() const;

private:
    int pid_;
    std::chrono::milliseconds period_;
    mutable std::mutex mu_;
    std::vector<Sample> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether a series grows once load is steady: the largest value of its last
// third against the largest of its first third plus `tolerance`. Maxima,
// because a sample can land between two bursts of traffic and show little,
// while the top of each third shows what the load holds at its fullest.
struct Growth {
    bool grew = false;
    long first_max = 0, last_max = 0;
    std::string summary;  // the figures, for the test output
};
Growth thirds_growth(const std::vector<long>& series, long tolerance, const std::string& unit);

// ---- corvane-client as a child ----

class Corvane {
public:
    // SOCKS mode on a free port of 127.0.0.1 with the bridge certificate.
    // `nofile` > 0 starts it under that RLIMIT_NOFILE (through prlimit, which
    // execs it in place, so the PID is corvane-client's own).
    static std::unique_ptr<Corvane> socks(const std::string& cert, bool kcp = false, int nofile = 0);
    // Any mode: the arguments after the program's path.
    explicit Corvane(std::vector<std::string> args, int nofile = 0, uint16_t socks_port = 0);

    testsupport::Process& process() { return *proc_; }
    int pid() const { return proc_->pid(); }
    uint16_t port() const { return port_; }
    tcp::endpoint endpoint() const;
    // Waits (bounded) until the SOCKS listener is up; false when the process
    // ended first or the limit passed.
    bool wait_listening(std::chrono::milliseconds limit = 10s);
    bool alive() { return !proc_->wait_exit(0ms).has_value(); }
    std::string log() { return proc_->stderr_text(); }
    // Waits until `count` lines of the log hold `needle`; a line is logged
    // after the reply it explains, so it may come a moment later.
    bool wait_log(const std::string& needle, size_t count, std::chrono::milliseconds limit = 5s);
    ProcStats stats() const { return proc_stats(pid()); }
    // Waits until the process holds at most `fds` descriptors; the count
    // last seen.
    int wait_fds_at_most(int fds, std::chrono::milliseconds limit);

private:
    uint16_t port_ = 0;
    std::unique_ptr<testsupport::Process> proc_;
};

// ---- bytes that show where they were cut, swapped or changed ----

// Byte `offset` of stream `seed`, in blocks of 8 so that filling is cheap.
void fill_pattern(uint64_t seed, uint64_t offset, uint8_t* out, size_t n);
// The first offset in [offset, offset+n) where `got` differs from the
// pattern, or -1.
int64_t first_mismatch(uint64_t seed, uint64_t offset, const uint8_t* got, size_t n);

// ---- SOCKS5 clients (coroutines on the caller's io_context) ----

// An io_context on a thread of its own, where the test's clients run while
// the test's own thread watches, kills and restarts things.
class ClientLoop {
public:
    ClientLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~ClientLoop() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> aw) {
        return asio::co_spawn(io_, std::move(aw), asio::use_future);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

struct Dialed {
    int rep = -1;        // the REP octet of the CONNECT reply; -1 when none came
    std::string error;   // what went wrong before a reply, if anything
    double seconds = 0;  // from the greeting to the reply
};
// Connects to the proxy, greets (no authentication) and asks to CONNECT to
// 127.0.0.1:`target_port`; reads the method reply and the whole CONNECT reply.
asio::awaitable<Dialed> socks5_connect(tcp::socket& s, tcp::endpoint proxy, uint16_t target_port);

// Sends bytes [offset, offset+n) of stream `seed` in chunks while reading as
// many back, and checks them. "" when they came back intact; otherwise how
// they did not (short, or the first offset that differs).
asio::awaitable<std::string> echo_exchange(tcp::socket& s, uint64_t seed, uint64_t offset, size_t n,
                                           size_t chunk = 16 << 10);

// Reads until the peer ends the stream; "" on a clean end within `limit`.
asio::awaitable<std::string> expect_end(tcp::socket& s, std::chrono::milliseconds limit);

// The 8-byte header that tells a CountedEcho how many bytes will follow.
std::vector<uint8_t> counted_header(uint64_t n);

// One whole exchange with a CountedEcho behind the bridge at `bridge_port`:
// CONNECT through the proxy, the header, `n` bytes of stream `seed` out and
// back intact, then the end of the stream, which the destination makes.
// "" when every step held; otherwise the step and what went wrong. KCP has
// no end of stream, so over KCP bridges pass an `end_limit` of 0: the
// client closes instead.
asio::awaitable<std::string> counted_exchange(tcp::endpoint proxy, uint16_t bridge_port, uint64_t seed, size_t n,
                                              std::chrono::milliseconds end_limit = 10s);

// ---- destinations ----

// Reads an 8-byte little-endian count, echoes that many bytes as they come,
// then closes the connection: the destination ends each exchange, as a web
// server does after its response. Threads of its own; 127.0.0.1 only.
class CountedEcho {
public:
    explicit CountedEcho(int threads = 2);
    ~CountedEcho();
    CountedEcho(const CountedEcho&) = delete;
    CountedEcho& operator=(const CountedEcho&) = delete;
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    uint64_t finished() const { return finished_.load(); }  // exchanges ended by the count

private:
    asio::io_context io_;
    uint16_t port_ = 0;
    std::atomic<uint64_t> finished_{0};
    std::vector<std::thread> threads_;
    friend asio::awaitable<void> counted_session(CountedEcho* self, tcp::socket s);
};

// ---- small things ----

// Lines of `log` that contain `needle`.
std::vector<std::string> lines_with(const std::string& log, const std::string& needle);
std::string mib(long kb);  // "12.3 MiB"

}  // namespace rig
