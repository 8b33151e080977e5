/*
 * Sends numbered, pattern-filled datagrams over loopback through a relay to an echoing far end,
 * and turns what comes back into round-trip, rate, loss and CPU figures. measure_udp_path fixes
 * the order: wait until the path answers, time single probes, then run one or two paced streams,
 * each phase with sequence numbers of its own so that stale replies can be told apart. UdpEcho is
 * a far end whose worker threads share one socket and atomic counters. HopSide starts a server on
 * each port drawn from a seed, and measure_hopping runs a client with that seed and sends the same
 * measurement through it.
 */
#include "hop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "figures.h"
#include "hop/ports.h"
#include "hop/seeded_generator.h"

namespace wholebench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both the size sent and the one length check_datagram accepts. A head and its 8 number bytes must
// fit inside, since the rest is computed as an unsigned difference.
constexpr size_t kDatagram = 1200;
// wait_path counts down from kProbeBase - 1, measure_rtt counts up from kProbeBase, and paced runs
// start near zero. Multiplied by kDatagram these numbers stay far below 2^64, so pattern offsets
// do not wrap.
constexpr uint64_t kProbeBase = 1ull << 40;  // probe numbers never collide with paced ones
constexpr int kBatch = 64;

// Port 0 makes a later bind pick a free port.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Asks for 8 MiB each way so that bursts queue in the socket instead of being dropped. The result
// of the plain fallback is not checked: the kernel caps it at its configured maximum, and the run
// goes on with that.
void big_buffers(int fd) {
    int big = 8 << 20;
    // The forced variants pass net.core.rmem_max when the harness runs as root.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
}

// Splits the time into whole seconds and the rest: 100ms becomes 0s and 100000µs. A zero time
// would mean waiting without limit, so loops that check a stop condition between receives need a
// positive one.
void recv_timeout(int fd, std::chrono::microseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Binds to a loopback port the kernel picks and reports it in bound_port. With connect_port above
// 0 the socket talks to that peer alone; with 0 it stays unconnected, as UdpEcho needs in order to
// answer whoever sent.
base::Result<Fd> udp_socket(int connect_port, int& bound_port) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::errorf("socket: {}", std::strerror(errno));
    big_buffers(fd.get());
    auto a = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return base::errorf("bind: {}", std::strerror(errno));
    }
    // The address was bound with port 0, so the real port has to be read back.
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    bound_port = ntohs(a.sin_port);
    if (connect_port > 0) {
        auto to = loopback(connect_port);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            return base::errorf("connect udp: {}", std::strerror(errno));
        }
    }
    return fd;
}

// `head` first, then the number, then the pattern.
void make_datagram(uint64_t seq, uint8_t* d, std::span<const uint8_t> head) {
    std::copy(head.begin(), head.end(), d);
    uint8_t* at = d + head.size();
    // Lowest byte first: number 258 is stored as 2, 1 and six zeros.
    for (int i = 0; i < 8; i++) at[i] = static_cast<uint8_t>(seq >> (8 * i));
    const size_t body = head.size() + 8;
    // The pattern offset follows from the number, 2400 for datagram 2, so the receiver can check
    // the body knowing nothing but the number it carries.
    Pattern::get().fill(seq * kDatagram, std::span(d + body, kDatagram - body));
}

// The datagram's number, or nothing when it is not one of ours intact.
std::optional<uint64_t> check_datagram(const uint8_t* d, size_t n, std::span<const uint8_t> head) {
    // The length check comes first because the reads below rely on it. Callers receive into 2048
    // bytes, so an overlong datagram shows its larger size here instead of being cut to a length
    // that passes.
    if (n != kDatagram || !std::equal(head.begin(), head.end(), d)) return std::nullopt;
    const uint8_t* at = d + head.size();
    uint64_t seq = 0;
    // Highest byte first, undoing the order make_datagram wrote.
    for (int i = 7; i >= 0; i--) seq = (seq << 8) | at[i];
    const size_t body = head.size() + 8;
    if (!Pattern::get().matches(seq * kDatagram, std::span(d + body, kDatagram - body))) return std::nullopt;
    return seq;
}

// Sends probes until one comes back: the path is up.
base::Error wait_path(int fd, std::chrono::milliseconds limit, std::span<const uint8_t> head) {
    uint8_t d[kDatagram], in[2048];
    // Each probe waits at most 100ms for a reply, so a path that is slow to come up is tried again
    // soon. Failed sends are ignored because the relay may not be listening yet.
    recv_timeout(fd, 100ms);
    auto until = Clock::now() + limit;
    for (uint64_t i = 0; Clock::now() < until; i++) {
        make_datagram(kProbeBase - 1 - i, d, head);
        (void)::send(fd, d, sizeof d, 0);
        ssize_t n = ::recv(fd, in, sizeof in, 0);
        // A reply to any earlier probe is good enough. Replies still on their way are skipped
        // later by their numbers.
        if (n > 0 && check_datagram(in, static_cast<size_t>(n), head)) return {};
    }
    return base::errorf("no datagram came back within {}ms", limit.count());
}

// Keeps one probe in flight at a time, so the figure is latency without queueing behind the
// harness's own traffic. The first 20 replies are left out of the percentiles, but losses among
// them still count.
base::Error measure_rtt(int fd, int probes, UdpFigures& f, std::span<const uint8_t> head) {
    constexpr int kWarmup = 20;
    uint8_t d[kDatagram], in[2048];
    recv_timeout(fd, 1s);
    std::vector<double> rtt;
    int lost = 0;
    for (int i = 0; i < kWarmup + probes; i++) {
        uint64_t seq = kProbeBase + static_cast<uint64_t>(i);
        make_datagram(seq, d, head);
        auto t0 = Clock::now();
        if (::send(fd, d, sizeof d, 0) < 0) return base::errorf("send: {}", std::strerror(errno));
        for (;;) {
            ssize_t n = ::recv(fd, in, sizeof in, 0);
            if (n < 0) {
                lost++;
                break;
            }
            auto got = check_datagram(in, static_cast<size_t>(n), head);
            // Late replies to earlier probes and damaged datagrams are read past; the loop goes on
            // waiting for this probe's own number.
            if (got && *got == seq) {
                if (i >= kWarmup) rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                break;
            }
        }
    }
    // Integer division sets the allowance: 2000 probes tolerate 20 losses, while 50 probes
    // tolerate none.
    if (lost > probes / 100) return base::errorf("{} of {} round-trip probes got no answer within 1s", lost, probes);
    f.rtt_p50_us = percentile(rtt, 0.50);
    f.rtt_p99_us = percentile(rtt, 0.99);
    return {};
}

// The -1 values mean not measured. They stay when no process is watched or no CPU sample was taken
// during the run.
struct PacedFigures {
    double offered_per_s = 0, received_per_s = 0, loss_pct = 0;
    double client_cores = -1, server_cores = -1;
    double server_waiting = -1, client_waiting = -1;
};

// CPU seconds of the watched processes, the client's and the servers' sums.
struct CpuSample {
    // The counters are running totals since each process started, so just the difference between
    // two samples means anything.
    Clock::time_point at;
    double client = 0, servers = 0;
    double servers_waiting = 0, client_waiting = 0;
};

// Seconds the threads of `pid` were ready to run but waited for a CPU: the
// second field of each /proc/PID/task/TID/schedstat. On a machine busy with
// other work a relay can fall behind with little CPU of its own; this shows it.
double runqueue_wait_seconds(int pid) {
    // If the task directory cannot be opened, the error goes into ec, the walk is empty and the
    // sum is 0.
    std::error_code ec;
    double sum = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long run = 0, wait = 0;
        // The kernel reports nanoseconds: 2500000000 becomes 2.5 seconds.
        if (in >> run >> wait) sum += static_cast<double>(wait) / 1e9;
    }
    return sum;
}

double sum_cpu_seconds(const std::vector<int>& pids) {
    double sum = 0;
    for (int pid : pids)
        if (auto c = cpu_seconds(pid); c.ok()) sum += c.value();
    return sum;
}

CpuSample sample_cpu(const CpuWatch& w) {
    double waiting = 0, client_waiting = 0;
    for (int pid : w.servers) waiting += runqueue_wait_seconds(pid);
    for (int pid : w.client) client_waiting += runqueue_wait_seconds(pid);
    // The values must follow the field order of CpuSample, where the servers' waiting time comes
    // before the client's.
    return {Clock::now(), sum_cpu_seconds(w.client), sum_cpu_seconds(w.servers), waiting, client_waiting};
}

// Datagrams carry first_seq + i, so that a late reply of an earlier run is
// never counted in a later one.
base::Error measure_paced(int fd, int datagrams, int rate, uint64_t first_seq, const CpuWatch& watch,
                          std::span<const uint8_t> head, PacedFigures& f) {
    const uint64_t total = static_cast<uint64_t>(datagrams);
    // The gap between datagrams: 20000 per second gives 50000ns. The rate must be above zero.
    const auto period = std::chrono::nanoseconds(1000000000ll / rate);
    const bool watching = !watch.client.empty() || !watch.servers.empty();
    std::atomic<bool> sent_all{false};
    const CpuSample cpu0 = sample_cpu(watch);
    // Sampled while replies come in, so that the quiet wait for late ones
    // after the last reply is not counted.
    CpuSample cpu1 = cpu0;
    // The sender thread writes t_sent and send_err, and this thread reads them after the join, so
    // they need no lock.
    Clock::time_point t0 = Clock::now(), t_sent{};
    base::Error send_err;
    std::thread sender([&] {
        std::vector<uint8_t> bufs(kBatch * kDatagram);
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        uint64_t next = 0;
        while (next < total) {
            auto now = Clock::now();
            // Due times count from t0, not from the previous send, so a late wake-up is caught up
            // and does not slow the whole run.
            auto due = t0 + period * static_cast<int64_t>(next);
            if (due > now) {
                // Sleeps until about 100µs before the due time and spins through the rest, since a
                // sleep can overrun.
                if (due - now > 200us) std::this_thread::sleep_for(due - now - 100us);
                continue;
            }
            // Everything that is due goes out in one call.
            uint64_t upto = std::min<uint64_t>(total, static_cast<uint64_t>((now - t0) / period) + 1);
            // At 20000 per second, 1020µs after the start makes 20 + 1 = 21 datagrams due; with 18
            // already sent, 3 go out now. A larger backlog goes out in batches of at most 64.
            int n = static_cast<int>(std::min<uint64_t>(kBatch, upto - next));
            for (int i = 0; i < n; i++) {
                make_datagram(first_seq + next + static_cast<uint64_t>(i), &bufs[static_cast<size_t>(i) * kDatagram],
                              head);
                iov[i] = {&bufs[static_cast<size_t>(i) * kDatagram], kDatagram};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
            if (r < 0) {
                // These conditions pass, so the same numbers are built and tried again. Other
                // errors end the sender, which still sets sent_all so that the receiver can stop.
                if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
                send_err = base::errorf("sendmmsg: {}", std::strerror(errno));
                break;
            }
            // The kernel may take fewer than n; the remainder is rebuilt on the next turn.
            next += static_cast<uint64_t>(r);
        }
        t_sent = Clock::now();
        sent_all = true;
    });

    // One flag per number, so a datagram that comes back twice counts once.
    std::vector<bool> seen(total);
    uint64_t received = 0, foreign = 0;
    std::vector<uint8_t> bufs(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    recv_timeout(fd, 100ms);
    auto last = Clock::now();
    std::optional<Clock::time_point> first;
    // Bounded: three times the paced duration plus a margin, whatever happens.
    const auto limit = t0 + period * static_cast<int64_t>(total) * 3 + 5s;
    while (received < total && Clock::now() < limit) {
        // Once everything is sent, half a second without a datagram means the missing ones are
        // taken as lost.
        if (sent_all && Clock::now() - last > 500ms) break;
        for (int i = 0; i < kBatch; i++) {
            iov[i] = {&bufs[static_cast<size_t>(i) * 2048], 2048};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Waits for the first datagram and then takes what is already queued, so a slow stream is
        // not held up until a batch fills.
        int r = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (r <= 0) continue;
        last = Clock::now();
        if (!first) first = last;
        // A sample reads /proc for each watched process, so samples are kept at least 20ms apart
        // to limit what the measuring itself costs.
        if (watching && last - cpu1.at >= 20ms) cpu1 = sample_cpu(watch);
        for (int i = 0; i < r; i++) {
            auto seq = check_datagram(&bufs[static_cast<size_t>(i) * 2048], msgs[i].msg_len, head);
            if (!seq) {
                // A datagram that fails the check makes the whole run an error below, whereas an
                // intact one with a number from another phase is skipped quietly.
                foreign++;
                continue;
            }
            if (*seq < first_seq || *seq - first_seq >= total) continue;  // a late probe or an earlier run's
            if (!seen[*seq - first_seq]) {
                seen[*seq - first_seq] = true;
                received++;
            }
        }
    }
    // The thread must be joined before any return, because destroying a running std::thread ends
    // the program.
    sender.join();
    if (send_err) return send_err;
    if (foreign > 0) return base::errorf("{} datagrams came back corrupt or cut", foreign);
    double send_s = std::chrono::duration<double>(t_sent - t0).count();
    f.offered_per_s = static_cast<double>(total) / send_s;
    // N datagrams at a steady rate span N - 1 periods from first to last. A
    // receive call may bring a batch, so the span is at least one period.
    double back_s = first ? std::chrono::duration<double>(last - *first).count() : 0;
    // 2000 datagrams spread over 99.95ms give 1999 / 0.09995 = 20000 per second. With fewer than
    // two received there is no span, and the rate stays 0.
    if (received > 1) f.received_per_s = static_cast<double>(received - 1) / std::max(back_s, 1.0 / rate);
    f.loss_pct = 100.0 * static_cast<double>(total - received) / static_cast<double>(total);
    if (watching && cpu1.at > cpu0.at) {
        double wall = std::chrono::duration<double>(cpu1.at - cpu0.at).count();
        f.client_cores = (cpu1.client - cpu0.client) / wall;
        f.server_cores = (cpu1.servers - cpu0.servers) / wall;
        f.server_waiting = (cpu1.servers_waiting - cpu0.servers_waiting) / wall;
        f.client_waiting = (cpu1.client_waiting - cpu0.client_waiting) / wall;
    }
    return {};
}

}  // namespace

// The drops counter of the UDP socket bound to 127.0.0.1:port, from
// /proc/net/udp (its last column).
uint64_t udp_drops(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local, field;
        words >> slot >> local;
        if (local != want) continue;
        // The empty body is deliberate: the read that fails at the end of the line leaves the last
        // word in field.
        while (words >> field) {
        }
        return std::strtoull(field.c_str(), nullptr, 10);
    }
    // No socket bound to exactly this address and port reads as zero drops.
    return 0;
}

// The same seed and count give the same ports in the same order, which lets servers and client
// agree on them without exchanging a list. A port may be drawn twice; HopSide::start rejects such
// seeds.
std::vector<int> seeded_ports(int64_t seed, int count) {
    hop::SeededGenerator g;
    g.seed(seed);
    std::vector<int> out;
    for (int i = 0; i < count; i++) out.push_back(static_cast<int>(hop::kMinHopPort + g.below(hop::kPortHopRange)));
    return out;
}

bool tcp_port_free(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    // Without this, connections of an earlier run lingering in TIME_WAIT would make a usable port
    // look taken.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(port);
    // The port is released on return, so the answer can be outdated by the time a server binds it.
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

base::Result<UdpFigures> measure_udp_path(int port, const UdpOptions& o, const CpuWatch& watch, const FarEnd& far) {
    int local = 0;
    auto fd = udp_socket(port, local);
    if (!fd.ok()) return fd.error();
    UdpFigures f;
    const std::span<const uint8_t> head(o.head);
    if (auto err = wait_path(fd->get(), 15s, head)) return err;
    if (auto err = measure_rtt(fd->get(), o.rtt_probes, f, head)) return err;
    // Read after the probes, so that their drops are not charged to the paced run.
    uint64_t drops0 = udp_drops(port);
    uint64_t sink_drops0 = far.port > 0 ? udp_drops(far.port) : 0;
    if (far.before_paced) far.before_paced();
    // Read after before_paced has run, so that arrivals counted up to then stay out of the figure.
    uint64_t arrived0 = far.arrived ? far.arrived->load() : 0;
    PacedFigures paced;
    if (auto err = measure_paced(fd->get(), o.datagrams, o.rate, 0, watch, head, paced)) return err;
    // Taken before the headroom run, so it covers the first paced run alone.
    f.far_socket_drops = static_cast<double>(udp_drops(port) - drops0);
    if (far.arrived) {
        const uint64_t arrived = far.arrived->load() - arrived0;
        // Loss on the way out, apart from the round-trip loss in loss_pct: 1900 arrivals of 2000
        // sent give 5 percent.
        f.far_loss_pct = 100.0 * (1.0 - static_cast<double>(arrived) / o.datagrams);
        f.far_drops = static_cast<double>(udp_drops(far.port) - sink_drops0);
    }
    f.offered_per_s = paced.offered_per_s;
    f.received_per_s = paced.received_per_s;
    f.loss_pct = paced.loss_pct;
    f.client_cores = paced.client_cores;
    f.server_cores = paced.server_cores;
    f.server_waiting = paced.server_waiting;
    f.client_waiting = paced.client_waiting;
    if (o.headroom_rate > 0) {
        // Let what the first run left in flight drain first.
        std::this_thread::sleep_for(500ms);
        PacedFigures more;
        if (far.before_paced) far.before_paced();
        const uint64_t more0 = far.arrived ? far.arrived->load() : 0;
        // Numbering continues where the first run ended: with 2000 datagrams that run used 0 to
        // 1999 and this one uses 2000 to 3999, so leftovers fall outside its range.
        if (auto err = measure_paced(fd->get(), o.datagrams, o.headroom_rate, static_cast<uint64_t>(o.datagrams), watch,
                                     head, more))
            return err;
        if (far.arrived) {
            const uint64_t arrived = far.arrived->load() - more0;
            f.headroom_far_loss_pct = 100.0 * (1.0 - static_cast<double>(arrived) / o.datagrams);
        }
        f.headroom_received_per_s = more.received_per_s;
        f.headroom_loss_pct = more.loss_pct;
        f.headroom_client_cores = more.client_cores;
        f.headroom_server_cores = more.server_cores;
    }
    return f;
}

base::Result<std::unique_ptr<UdpEcho>> UdpEcho::start(int threads) {
    std::unique_ptr<UdpEcho> e(new UdpEcho);
    auto fd = udp_socket(0, e->port_);
    if (!fd.ok()) return fd.error();
    e->fd_ = std::move(fd.value());
    recv_timeout(e->fd_.get(), 100ms);
    // The threads hold a plain pointer to the object, which stays at its heap address when the
    // unique_ptr is returned. The socket and its timeout must be ready before they start.
    for (int i = 0; i < threads; i++) e->threads_.emplace_back([p = e.get()] { p->serve(); });
    return e;
}

// Runs in several threads on the same socket. The kernel hands each datagram to one of them, and
// the buffers are local, so the counters are the shared data they write.
void UdpEcho::serve() {
    std::vector<uint8_t> bufs(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    while (!stop_) {
        for (int i = 0; i < kBatch; i++) {
            iov[i] = {&bufs[static_cast<size_t>(i) * 2048], 2048};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            // The receive call stores the sender's address here, and sending the same headers back
            // then addresses the reply to it.
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int r = ::recvmmsg(fd_.get(), msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (r <= 0) continue;
        // Counted before the echo is sent, so a datagram lost on the way back still shows as
        // arrived.
        received_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
        for (int i = 0; i < r; i++) {
            // Shrinks the length from the buffer's 2048 to what came in, so the echo has the size
            // of the original.
            iov[i].iov_len = msgs[i].msg_len;
            // The fourth byte is the tag; a shorter datagram has none and shows up in received_
            // alone.
            if (msgs[i].msg_len >= 4)
                by_tag_[bufs[static_cast<size_t>(i) * 2048 + 3]].fetch_add(1, std::memory_order_relaxed);
        }
        (void)::sendmmsg(fd_.get(), msgs, static_cast<unsigned>(r), 0);
    }
}

UdpEcho::~UdpEcho() {
    // Must be set before the joins. An idle thread sees it once its 100ms receive timeout runs
    // out, and the socket stays open until all have ended.
    stop_ = true;
    for (auto& t : threads_) t.join();
}

base::Result<std::unique_ptr<HopSide>> HopSide::start(const Obfs4Server& identity, int ports) {
    std::unique_ptr<HopSide> side(new HopSide);
    auto echo = Service::start(true);
    if (!echo.ok()) return echo.error();
    side->echo_ = std::move(echo.value());
    // Every hop server starts from this one state, so a client holding a single cert can reach any
    // of the ports.
    const std::string state = identity.state_json();
    // The hop ports lie in the ephemeral range, so a seed is only good when
    // all of its ports are free right now; a port taken between the check
    // and the server's bind makes the next seed's turn.
    int64_t seed = 1000 + static_cast<int64_t>(getpid()) * 97;
    for (int attempt = 0; attempt < 2000; attempt++, seed++) {
        auto list = seeded_ports(seed, ports);
        std::set<int> distinct(list.begin(), list.end());
        // Two servers cannot listen on the same port, so a seed that repeats one is skipped.
        if (distinct.size() != list.size()) continue;
        if (!std::all_of(list.begin(), list.end(), tcp_port_free)) continue;
        // Drops what a failed attempt had started, so that servers_ ends up with one entry for
        // each port of the current list.
        side->servers_.clear();
        bool all = true;
        for (int port : list) {
            auto s = Obfs4Server::start(side->echo_->port(), port, state);
            // A server that came up with another cert would refuse the client's handshake on that
            // hop, so it fails the attempt as a failed start does.
            if (!s.ok() || s.value()->cert() != identity.cert()) {
                all = false;
                break;
            }
            side->servers_.push_back(std::move(s.value()));
        }
        if (all) {
            side->seed_ = seed;
            return side;
        }
    }
    return base::Error::make("found no seed whose hop ports could all be served");
}

std::vector<int> HopSide::server_pids() const {
    std::vector<int> pids;
    for (const auto& s : servers_) pids.push_back(s->pid());
    return pids;
}

base::Result<UdpFigures> measure_hopping(const std::string& corvane_binary, const Obfs4Server& identity,
                                         const HopSide& side, const UdpOptions& o, const std::string& attach) {
    int port = 0;
    {
        // Finds a free UDP port for the client to listen on. The inner scope closes the socket
        // before the client starts; otherwise the port would still be taken.
        auto probe = udp_socket(0, port);
        if (!probe.ok()) return probe.error();
    }
    // Short hop pauses, so that the paced run crosses hops as real traffic does.
    Child c({corvane_binary, "-h", "-r", "127.0.0.1", "-c", identity.cert(), "-pc", std::to_string(side.ports()), "-ps",
             std::to_string(side.seed()), "-m", "1", "-j", "1", "-i", "127.0.0.1", "-p", std::to_string(port)},
            {});
    std::unique_ptr<Child> attached;
    if (!attach.empty()) attached = attach_to(attach, c.pid());
    // The client may still be starting here; wait_path inside gives it up to 15s to carry a first
    // datagram.
    auto f = measure_udp_path(port, o, CpuWatch{{c.pid()}, side.server_pids()});
    if (attached) {
        // Interrupted and given up to 30s to finish while the client it is attached to has not yet
        // been torn down.
        attached->proc().signal(SIGINT);
        attached->proc().wait_exit(30s);
    }
    // Checked after the attached process was stopped, so a failed measurement gets the same
    // clean-up as a good one.
    if (!f.ok()) return base::wrapf(f.error(), "{}; corvane-client logged: {}", f.error(), c.proc().stderr_text());
    return f;
}

}  // namespace wholebench
