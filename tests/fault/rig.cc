/*
 * Starts the client program, samples its resource use and sends checked traffic through it. A
 * Corvane must be listening before counted_exchange runs, which connects through the proxy,
 * announces a length, echoes a pattern and waits for the end; CountedEcho is the far side of that
 * exchange. Both directions work out the expected bytes from seed and offset, so no sent data is
 * kept for comparison. Failures in the exchanges travel as text, with an empty string for success,
 * and the first one ends the exchange.
 */
#include "fault/rig.h"

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "socks_e2e/chain.h"

namespace rig {

using namespace asio::experimental::awaitable_operators;
// Completions come back as a tuple with the error code in front instead of throwing, so each step
// can name itself in the text it returns.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---- limits ----

bool raise_nofile(uint64_t want, std::string& why) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
        why = std::string("getrlimit: ") + std::strerror(errno);
        return false;
    }
    // A soft limit that is already high enough stays as it is, so this never lowers one. With soft
    // 1024 and hard 4096, a want of 2048 changes the soft limit alone, while 8192 asks for both.
    if (r.rlim_cur >= want) return true;
    rlimit up = r;
    up.rlim_cur = want;
    if (up.rlim_max < want) up.rlim_max = want;  // allowed only with CAP_SYS_RESOURCE
    if (setrlimit(RLIMIT_NOFILE, &up) == 0) return true;
    if (r.rlim_max >= want) {
        up.rlim_max = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &up) == 0) return true;
    }
    why = fmt::format("RLIMIT_NOFILE is {} (hard {}) and cannot be raised to {}: {}", r.rlim_cur, r.rlim_max, want,
                      std::strerror(errno));
    return false;
}

// ---- /proc ----

Sampler::Sampler(int pid, std::chrono::milliseconds period) : pid_(pid), period_(period) {
    // Started in the constructor's body, when every member the thread reads has been built.
    thread_ = std::thread([this] {
        auto t0 = Clock::now();
        // Due times are counted from t0, not from the end of the last reading, so slow readings do
        // not add up to a drift. With a period of 1 s, readings fall due at 0, 1 and 2 s even if
        // each takes 30 ms.
        for (auto next = t0; !stop_.load(); next += period_) {
            // Read before the lock is taken, so samples() waits for a push_back at most and not
            // for /proc.
            Sample s{std::chrono::duration<double>(Clock::now() - t0).count(), proc_stats(pid_)};
            {
                std::lock_guard lk(mu_);
                samples_.push_back(s);
            }
            // Short naps, so that stop() does not wait out a whole period.
            while (!stop_.load() && Clock::now() < next + period_) std::this_thread::sleep_for(50ms);
        }
    });
}

Sampler::~Sampler() { stop(); }

// May be called again, as the destructor does after an explicit stop: the second call finds
// nothing to join. The samples stay readable afterwards.
void Sampler::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<Sampler::Sample> Sampler::samples() const {
    // Returns a copy made under the lock, so the caller can walk it while sampling goes on.
    std::lock_guard lk(mu_);
    return samples_;
}

Growth thirds_growth(const std::vector<long>& series, long tolerance, const std::string& unit) {
    Growth g;
    // Rounds down: 10 samples give thirds of 3, so indexes 0 to 2 are compared with 7 to 9, and
    // the middle four count only toward the min and max in the summary.
    size_t third = series.size() / 3;
    // With fewer than three samples there is nothing to compare: grew stays false and only the
    // summary tells this from a steady series.
    if (third == 0) {
        g.summary = fmt::format("only {} samples", series.size());
        return g;
    }
    g.first_max = *std::max_element(series.begin(), series.begin() + static_cast<ptrdiff_t>(third));
    g.last_max = *std::max_element(series.end() - static_cast<ptrdiff_t>(third), series.end());
    auto [lo, hi] = std::minmax_element(series.begin(), series.end());
    // Strictly greater: with a first maximum of 1000 and a tolerance of 200, 1200 is still steady
    // and 1201 is growth.
    g.grew = g.last_max > g.first_max + tolerance;
    g.summary = fmt::format("{} samples, min {} max {} {}; first third max {}, last third max {} (tolerance {})",
                            series.size(), *lo, *hi, unit, g.first_max, g.last_max, tolerance);
    return g;
}

// ---- corvane-client ----

std::unique_ptr<Corvane> Corvane::socks(const std::string& cert, bool kcp, int nofile) {
    // Chosen here and given both to the child and to the object, so endpoint() need not ask the
    // child where it listens.
    uint16_t port = static_cast<uint16_t>(testsupport::free_port());
    std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port), "-c", cert};
    if (kcp) args.insert(args.begin(), "-kcp");
    return std::make_unique<Corvane>(args, nofile, port);
}

Corvane::Corvane(std::vector<std::string> args, int nofile, uint16_t socks_port) : port_(socks_port) {
    std::vector<std::string> argv;
    // Soft and hard get the same number, so an unprivileged child cannot raise its own limit
    // again. The "--" ends prlimit's options; what follows is the command and its arguments.
    if (nofile > 0) argv = {"prlimit", fmt::format("--nofile={}:{}", nofile, nofile), "--"};
    argv.push_back(testsupport::build_path("corvane-client"));
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<testsupport::Process>(argv);
}

tcp::endpoint Corvane::endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

bool Corvane::wait_listening(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (socke2e::listening_on(port_)) return true;
        // A child that dies during startup fails the wait at once instead of using up the limit.
        if (!alive()) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool Corvane::wait_log(const std::string& needle, size_t count, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (lines_with(log(), needle).size() < count && Clock::now() < until) std::this_thread::sleep_for(20ms);
    // Counted afresh after the loop, so a line that came during the last nap still counts. A line
    // holding the needle twice counts once.
    return lines_with(log(), needle).size() >= count;
}

// Returns the count rather than a yes or no, so a caller compares it with `fds` and can print it
// when the limit passed. At least one reading is made, even with a limit of zero.
int Corvane::wait_fds_at_most(int fds, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    int seen = stats().fds;
    while (seen > fds && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        seen = stats().fds;
    }
    return seen;
}

// ---- patterns ----

namespace {

// The arithmetic wraps modulo 2^64. Adding 1 to the index keeps seed 0, block 0 from starting at
// zero, a value the shifts and multiplications below would leave at zero.
uint64_t block(uint64_t seed, uint64_t index) {
    // splitmix64 of seed and block index: every block of every stream differs.
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + (index + 1) * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

// A byte depends on seed and position alone, so ranges may be cut differently by writer and reader
// and still agree. For offset 13 and n 6, the first pass takes bytes 5 to 7 of block 1, the second
// bytes 0 to 2 of block 2.
void fill_pattern(uint64_t seed, uint64_t offset, uint8_t* out, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint64_t pos = offset + i;
        uint64_t b = block(seed, pos / 8);
        for (size_t k = pos % 8; k < 8 && i < n; k++, i++) out[i] = static_cast<uint8_t>(b >> (8 * k));
    }
}

// The result is a position in the stream, not an index into `got`: a difference at got[2] with
// offset 100 gives 102.
int64_t first_mismatch(uint64_t seed, uint64_t offset, const uint8_t* got, size_t n) {
    std::vector<uint8_t> want(n);
    fill_pattern(seed, offset, want.data(), n);
    for (size_t i = 0; i < n; i++)
        if (got[i] != want[i]) return static_cast<int64_t>(offset + i);
    return -1;
}

// ---- SOCKS5 clients ----

asio::awaitable<Dialed> socks5_connect(tcp::socket& s, tcp::endpoint proxy, uint16_t target_port) {
    Dialed d;
    if (auto [err] = co_await s.async_connect(proxy, kUseTuple); err) {
        d.error = "connect to the proxy: " + err.message();
        co_return d;
    }
    // Taken after the TCP connect, so `seconds` covers the SOCKS exchange only.
    auto t0 = Clock::now();
    // Greeting and request go out in one write, before the method reply is read, so the proxy has
    // to cope with both arriving together. The port is big-endian: 8080 is 0x1F90 and ends the
    // message as 1F 90.
    const std::array<uint8_t, 13> hello = {5,
                                           1,
                                           0,  // one method: no authentication
                                           5,
                                           1,
                                           0,
                                           1,
                                           127,
                                           0,
                                           0,
                                           1,  // CONNECT 127.0.0.1
                                           static_cast<uint8_t>(target_port >> 8),
                                           static_cast<uint8_t>(target_port & 0xff)};
    if (auto [err, n] = co_await asio::async_write(s, asio::buffer(hello), kUseTuple); err) {
        d.error = "write greeting and request: " + err.message();
        co_return d;
    }
    std::array<uint8_t, 2> method{};
    if (auto [err, n] = co_await asio::async_read(s, asio::buffer(method), kUseTuple); err) {
        d.error = "read method reply: " + err.message();
        co_return d;
    }
    if (method != std::array<uint8_t, 2>{5, 0}) {
        d.error = fmt::format("method reply {:02x} {:02x}", method[0], method[1]);
        co_return d;
    }
    // VER REP RSV ATYP, then an address of ATYP's form and a port.
    std::array<uint8_t, 4> head{};
    if (auto [err, n] = co_await asio::async_read(s, asio::buffer(head), kUseTuple); err) {
        d.error = "read CONNECT reply: " + err.message();
        // The time is kept on this failure too, so a caller can see how long the proxy held the
        // request before giving up.
        d.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        co_return d;
    }
    // Address plus two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6. A domain name (type 3) carries
    // its length in a byte of its own, read next; a 9-byte name leaves 11.
    size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    if (head[3] == 3) {
        uint8_t len = 0;
        if (auto [err, n] = co_await asio::async_read(s, asio::buffer(&len, 1), kUseTuple); err) {
            d.error = "read CONNECT reply: " + err.message();
            co_return d;
        }
        rest = size_t{len} + 2;
    }
    std::vector<uint8_t> tail(rest);
    if (rest == 0 && head[3] != 3) {
        d.error = fmt::format("CONNECT reply with address type {:#x}", head[3]);
        co_return d;
    }
    // The address is not used, but it must be drained: bytes left here would be taken for the
    // first echoed ones.
    if (auto [err, n] = co_await asio::async_read(s, asio::buffer(tail), kUseTuple); err) {
        d.error = "read CONNECT reply address: " + err.message();
        co_return d;
    }
    // Set only once the whole reply is in. A refusal is a non-zero rep with an empty error, so
    // callers have to check both.
    d.rep = head[1];
    d.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    co_return d;
}

asio::awaitable<std::string> echo_exchange(tcp::socket& s, uint64_t seed, uint64_t offset, size_t n, size_t chunk) {
    // Sending and receiving must overlap: if all `n` bytes were written first, a large echo could
    // fill the socket buffers both ways and stall both ends. `chunk` must be above zero, or `done`
    // would not advance.
    auto sender = [&]() -> asio::awaitable<std::string> {
        std::vector<uint8_t> buf(chunk);
        for (size_t done = 0; done < n;) {
            // The last piece may be short: 40000 bytes in chunks of 16384 go out as 16384, 16384
            // and 7232.
            size_t k = std::min(chunk, n - done);
            fill_pattern(seed, offset + done, buf.data(), k);
            auto [err, w] = co_await asio::async_write(s, asio::buffer(buf.data(), k), kUseTuple);
            if (err) co_return fmt::format("write at {}: {}", offset + done, err.message());
            done += k;
        }
        co_return "";
    };
    auto receiver = [&]() -> asio::awaitable<std::string> {
        std::vector<uint8_t> buf(std::max<size_t>(chunk, 4096));
        for (size_t got = 0; got < n;) {
            // Capped at what is still due, so surplus bytes stay in the socket, where expect_end
            // can count them.
            auto [err, r] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), n - got)),
                                                       kUseTuple);
            if (err) co_return fmt::format("came back {} of {} bytes: {}", got, n, err.message());
            int64_t bad = first_mismatch(seed, offset + got, buf.data(), r);
            if (bad >= 0) co_return fmt::format("came back altered at offset {}", bad);
            got += r;
        }
        co_return "";
    };
    // Both sides report failure as text and do not throw, so `&&` does not cancel the other one:
    // it waits for both.
    auto [w, r] = co_await (sender() && receiver());
    // The receiver's text wins, because it says how much came back or where it changed; a write
    // error shows only when the receiver had no complaint.
    co_return r.empty() ? w : r;
}

asio::awaitable<std::string> expect_end(tcp::socket& s, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto reader = [&]() -> asio::awaitable<std::string> {
        std::array<uint8_t, 4096> buf{};
        size_t extra = 0;
        for (;;) {
            auto [err, r] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
            extra += r;
            // Only an orderly end of stream passes. A reset falls to the next check and is
            // reported, and so are stray bytes before the end.
            if (err == asio::error::eof)
                co_return extra ? fmt::format("{} unexpected bytes before the end", extra) : "";
            if (err) co_return "instead of a clean end: " + err.message();
        }
    };
    // The first to finish cancels the other; index 1 means the timer won.
    auto res = co_await (reader() || timer.async_wait(asio::use_awaitable));
    if (res.index() == 1) co_return fmt::format("no end within {} ms", limit.count());
    co_return std::get<0>(res);
}

// Low byte first, the order counted_session puts together again: 300 becomes 2C 01 and six zero
// bytes.
std::vector<uint8_t> counted_header(uint64_t n) {
    std::vector<uint8_t> h(8);
    for (int i = 0; i < 8; i++) h[i] = static_cast<uint8_t>(n >> (8 * i));
    return h;
}

asio::awaitable<std::string> counted_exchange(tcp::endpoint proxy, uint16_t bridge_port, uint64_t seed, size_t n,
                                              std::chrono::milliseconds end_limit) {
    // Owned by this coroutine, so each early return below also closes the connection.
    tcp::socket s(co_await asio::this_coro::executor);
    Dialed d = co_await socks5_connect(s, proxy, bridge_port);
    if (!d.error.empty()) co_return d.error;
    if (d.rep != 0) co_return fmt::format("CONNECT answered with REP {}", d.rep);
    auto hdr = counted_header(n);
    if (auto [err, w] = co_await asio::async_write(s, asio::buffer(hdr), kUseTuple); err)
        co_return "write header: " + err.message();
    // The header is not echoed, so the pattern starts at offset 0 right after it.
    if (auto why = co_await echo_exchange(s, seed, 0, n); !why.empty()) co_return why;
    if (end_limit.count() > 0)
        if (auto why = co_await expect_end(s, end_limit); !why.empty()) co_return "after the echo: " + why;
    co_return "";
}

// ---- CountedEcho ----

asio::awaitable<void> counted_session(CountedEcho* self, tcp::socket s) {
    std::array<uint8_t, 8> hdr{};
    // A client that leaves early, here or in the loop, just has its socket closed and is not
    // counted as finished.
    if (auto [err, n] = co_await asio::async_read(s, asio::buffer(hdr), kUseTuple); err) co_return;
    uint64_t left = 0;
    for (int i = 0; i < 8; i++) left |= uint64_t{hdr[i]} << (8 * i);
    std::vector<uint8_t> buf(64 << 10);
    while (left > 0) {
        auto [rerr, r] = co_await s.async_read_some(asio::buffer(buf.data(), std::min<uint64_t>(buf.size(), left)),
                                                    kUseTuple);
        if (rerr) co_return;
        // Each piece is written back in full before the next read, so one buffer is enough and a
        // slow reader slows the sender down. A count of 0 skips the loop and ends the stream at
        // once.
        auto [werr, w] = co_await asio::async_write(s, asio::buffer(buf.data(), r), kUseTuple);
        if (werr) co_return;
        left -= r;
    }
    // Counted before the shutdown, so a client that has seen the end of the stream finds its
    // exchange already in finished().
    self->finished_++;
    std::error_code ec;
    // Errors go to `ec` and are ignored, since the peer may have closed first.
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
}

namespace {

asio::awaitable<void> counted_accept(CountedEcho* self, tcp::acceptor acc) {
    for (;;) {
        auto [err, s] = co_await acc.async_accept(kUseTuple);
        if (err == asio::error::operation_aborted || err == asio::error::bad_descriptor) co_return;
        if (err) {
            // Out of descriptors for a moment: the backlog keeps the client.
            asio::steady_timer t(acc.get_executor(), 10ms);
            co_await t.async_wait(kUseTuple);
            continue;
        }
        // Each client gets a coroutine of its own, so a slow one does not hold up the next accept.
        asio::co_spawn(acc.get_executor(), counted_session(self, std::move(s)), asio::detached);
    }
}

}  // namespace

CountedEcho::CountedEcho(int threads) {
    tcp::acceptor acc(io_);
    // Port 0 lets the system choose; the real number can be read back only after bind.
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acc.open(at.protocol());
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(at);
    acc.listen(4096);
    port_ = acc.local_endpoint().port();
    asio::co_spawn(io_, counted_accept(this, std::move(acc)), asio::detached);
    // Started last: run() returns at once when it has no work, and the accept loop queued above is
    // what keeps it going.
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { io_.run(); });
}

CountedEcho::~CountedEcho() {
    // Open sessions are dropped, not finished. The threads must be joined before `io_` is
    // destroyed, because they run inside it.
    io_.stop();
    for (auto& t : threads_) t.join();
}

// ---- small things ----

std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    // A last line without a newline is looked at too, and an empty needle matches every line.
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// Takes KiB and divides as floating point to keep the fraction: 1536 gives "1.5 MiB".
std::string mib(long kb) { return fmt::format("{:.1f} MiB", kb / 1024.0); }

}  // namespace rig
