/*
 * Drives a client through its SOCKS port and turns elapsed time, CPU time and resident memory into
 * benchmark figures. The bulk measurements open their tunnels first and then hand each socket to
 * run_one, which speaks the test service's small protocol. CPU use is the difference between two
 * readings of a process's running total, so whatever else that process does between them is
 * counted as well. Two further functions need no client and give reference points: the cost of a
 * plain socket relay and the speed of libsodium's secretbox.
 */
#include "figures.h"

#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace wholebench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// User plus system time of the whole process, so the driver threads are included, also after they
// have been joined.
double self_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

base::Result<SocksConn> open_tunnel(Client& c, const Bench& b) {
    auto conn = socks_connect(c.socks_port(), c.auth(), b.server_port, b.io_timeout);
    if (!conn.ok())
        return base::wrapf(conn.error(), "{} via {}: {}", client_name(c.kind()), c.socks_port(), conn.error());
    return conn;
}

// Sends the header, then moves the bytes one way. A download is done when the whole pattern has
// been read. An upload also waits for a one-byte verdict from the service, because a finished send
// only shows that the local socket took the bytes; without the wait, the timing would stop too
// early.
base::Error run_one(int fd, Op direction, uint64_t bytes) {
    auto h = header(direction, bytes);
    if (auto err = send_all(fd, h)) return err;
    if (direction == Op::kDownload) return recv_pattern(fd, bytes);
    if (auto err = send_pattern(fd, bytes)) return err;
    uint8_t ack = 0;
    if (auto err = recv_full(fd, std::span(&ack, 1))) return base::wrapf(err, "upload acknowledgement: {}", err);
    if (ack != kUploadOk) return base::Error::make("the service received corrupt upload data");
    return {};
}

}  // namespace

// Takes its own copy of the samples, so sorting leaves the caller's order alone. With 10 samples
// and p = 0.95 the rank is ceil(9.5) = 10, the largest value; p = 0 gives rank 0, which the clamp
// lifts to 1, the smallest.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank: the smallest value with at least p of the samples at or below it.
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// Opens all tunnels before the first clock reading, which keeps connection setup out of the
// throughput and CPU figures. `conns` must be positive, since the total is divided by it.
base::Result<BulkFigures> measure_bulk(Client& c, const Bench& b, Op direction, int conns, uint64_t total_bytes) {
    std::vector<Fd> fds;
    for (int i = 0; i < conns; i++) {
        auto t = open_tunnel(c, b);
        if (!t.ok()) return t.error();
        fds.push_back(std::move(t->fd));
    }
    // The division drops any remainder: 100 bytes over 3 connections is 33 each. The rates below
    // therefore use each * conns, 99 here, and not the requested total.
    const uint64_t each = total_bytes / static_cast<uint64_t>(conns);
    std::vector<base::Error> errs(static_cast<size_t>(conns));

    // The CPU readings enclose the wall clock: they are taken before t0 and again after `wall` is
    // fixed, so the time spent reading them does not lengthen the transfer.
    auto client0 = cpu_seconds(c.pid());
    auto server0 = cpu_seconds(b.server_pid);
    double self0 = self_cpu_seconds();
    auto t0 = Clock::now();
    if (conns == 1) {
        errs[0] = run_one(fds[0].get(), direction, each);
    } else {
        std::vector<std::thread> threads;
        for (int i = 0; i < conns; i++) {
            // `i` is captured by value because the loop changes it while threads start. Each
            // thread writes only its own slot of the presized `errs`, so no lock is needed, and
            // the slots are read after the joins.
            threads.emplace_back(
                [&, i] { errs[static_cast<size_t>(i)] = run_one(fds[static_cast<size_t>(i)].get(), direction, each); });
        }
        for (auto& t : threads) t.join();
    }
    double wall = seconds_since(t0);
    double self1 = self_cpu_seconds();
    auto client1 = cpu_seconds(c.pid());
    auto server1 = cpu_seconds(b.server_pid);

    for (size_t i = 0; i < errs.size(); i++) {
        if (errs[i]) {
            return base::wrapf(errs[i], "{} connection {} of {}: {}; the client logged: {}", client_name(c.kind()),
                               i + 1, conns, errs[i], c.log_text());
        }
    }
    if (!client0.ok() || !client1.ok()) return base::errorf("cannot read the CPU time of {}", client_name(c.kind()));
    BulkFigures f;
    const double moved = static_cast<double>(each * static_cast<uint64_t>(conns));
    f.mb_per_s = moved / wall / 1e6;
    // Two CPU seconds for 512 MiB make 4 s per GiB; if the transfer took 1 s of wall time, that is
    // also 2 cores.
    f.cpu_s_per_gib = (client1.value() - client0.value()) / (moved / static_cast<double>(1ull << 30));
    f.client_cores = (client1.value() - client0.value()) / wall;
    // The server's CPU time is optional, unlike the client's: if either reading failed, its two
    // figures keep their defaults and the run still counts.
    if (server0.ok() && server1.ok()) {
        f.server_cores = (server1.value() - server0.value()) / wall;
        f.server_s_per_gib = (server1.value() - server0.value()) / (moved / static_cast<double>(1ull << 30));
    }
    f.harness_cores = (self1 - self0) / wall;
    return f;
}

// One client carries one transfer to each bridge at the same time. `each_bytes` is per bridge, so
// 4 bridges move four times that amount, and the client's figures cover the sum.
base::Result<BridgesFigures> measure_bridges(Client& c, const std::vector<BridgeEnd>& bridges, Op direction,
                                             uint64_t each_bytes, std::chrono::milliseconds io_timeout) {
    std::vector<Fd> fds;
    for (const auto& end : bridges) {
        auto conn = socks_connect(c.socks_port(), c.auth(), end.port, io_timeout);
        if (!conn.ok())
            return base::wrapf(conn.error(), "{} to bridge {}: {}", client_name(c.kind()), end.port, conn.error());
        fds.push_back(std::move(conn->fd));
    }
    // Entries follow the order of `bridges`, which lets the later reading be subtracted index by
    // index. A failed reading still adds an entry, to keep the indices aligned.
    auto servers_cpu = [&]() {
        std::vector<double> each;
        for (const auto& end : bridges) {
            auto s = cpu_seconds(end.pid);
            each.push_back(s.ok() ? s.value() : 0);
        }
        return each;
    };
    std::vector<base::Error> errs(bridges.size());
    auto client0 = cpu_seconds(c.pid());
    auto servers0 = servers_cpu();
    double self0 = self_cpu_seconds();
    auto t0 = Clock::now();
    {
        // A driver thread per transfer, and each sink serves its connection on
        // a thread of its own: the harness spreads over as many cores as the
        // transfers do, so it is not what bounds them.
        std::vector<std::thread> threads;
        for (size_t i = 0; i < fds.size(); i++)
            threads.emplace_back([&, i] { errs[i] = run_one(fds[i].get(), direction, each_bytes); });
        for (auto& t : threads) t.join();
    }
    double wall = seconds_since(t0);
    double self1 = self_cpu_seconds();
    auto client1 = cpu_seconds(c.pid());
    auto servers1 = servers_cpu();
    for (size_t i = 0; i < errs.size(); i++) {
        if (errs[i]) {
            return base::wrapf(errs[i], "{} transfer {} of {}: {}; the client logged: {}", client_name(c.kind()), i + 1,
                               errs.size(), errs[i], c.log_text());
        }
    }
    if (!client0.ok() || !client1.ok()) return base::errorf("cannot read the CPU time of {}", client_name(c.kind()));
    const double moved = static_cast<double>(each_bytes * bridges.size());
    BridgesFigures f;
    f.mb_per_s = moved / wall / 1e6;
    f.cpu_s_per_gib = (client1.value() - client0.value()) / (moved / static_cast<double>(1ull << 30));
    f.client_cores = (client1.value() - client0.value()) / wall;
    for (size_t i = 0; i < bridges.size(); i++) {
        // Each bridge serves one connection here. corvane-server runs a
        // connection on one thread, so one of them near a core is what holds
        // its transfer back; obfs4proxy may spread one over several.
        const double cores = (servers1[i] - servers0[i]) / wall;
        // The sum shows the total load and the maximum shows a single bottleneck: bridges at 0.9
        // and 0.3 cores give 1.2 and 0.9.
        f.servers_cores += cores;
        f.busiest_server_cores = std::max(f.busiest_server_cores, cores);
    }
    f.harness_cores = (self1 - self0) / wall;
    return f;
}

// Connects one after another, so the latencies are those of a client with no other handshake in
// progress. The CPU figure is an average over the whole loop: 0.5 s for 100 connects is 5 ms each.
// `count` must be positive.
base::Result<HandshakeFigures> measure_handshakes(Client& c, const Bench& b, int count) {
    HandshakeFigures f;
    auto cpu0 = cpu_seconds(c.pid());
    for (int i = 0; i < count; i++) {
        auto t = open_tunnel(c, b);
        if (!t.ok()) return base::wrapf(t.error(), "connect {} of {}: {}", i + 1, count, t.error());
        f.latency_ms.push_back(std::chrono::duration<double, std::milli>(t->connect_latency).count());
    }
    auto cpu1 = cpu_seconds(c.pid());
    if (!cpu0.ok() || !cpu1.ok()) return base::errorf("cannot read the CPU time of {}", client_name(c.kind()));
    f.cpu_ms_per_handshake = (cpu1.value() - cpu0.value()) * 1e3 / count;
    return f;
}

// Times one-byte round trips over a single tunnel, with only one byte in flight at a time. The
// results are in the order they were measured, not sorted.
base::Result<std::vector<double>> measure_echo(Client& c, const Bench& b, int count) {
    auto t = open_tunnel(c, b);
    if (!t.ok()) return t.error();
    int fd = t->fd.get();
    if (auto err = send_all(fd, header(Op::kEcho, 0))) return err;
    constexpr int kWarmup = 10;
    std::vector<double> rtt;
    for (int i = 0; i < kWarmup + count; i++) {
        // The cast wraps after 255, so consecutive rounds carry different bytes and a stale or
        // repeated reply fails the comparison below.
        uint8_t out = static_cast<uint8_t>(i), in = 0;
        auto t0 = Clock::now();
        if (auto err = send_all(fd, std::span(&out, 1))) return err;
        if (auto err = recv_full(fd, std::span(&in, 1))) return base::wrapf(err, "echo {}: {}", i, err);
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (in != out) return base::errorf("echo {} came back as {:#x}, not {:#x}", i, in, out);
        // Warm-up rounds are checked like the others but not recorded, so `count` samples remain.
        if (i >= kWarmup) rtt.push_back(us);
    }
    return rtt;
}

// Compares the client's resident memory before the first tunnel with that while all `count` are
// open. The baseline has to be read first, and a failure on any connection ends the measurement.
base::Result<IdleFigures> measure_idle(Client& c, const Bench& b, int count) {
    IdleFigures f;
    auto base_rss = rss_kib(c.pid());
    if (!base_rss.ok()) return base_rss.error();
    std::vector<Fd> open;
    open.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        auto t = open_tunnel(c, b);
        if (!t.ok()) return base::wrapf(t.error(), "connection {} of {}: {}", i + 1, count, t.error());
        int fd = t->fd.get();
        // One echoed byte proves that the connection works end to end before it is counted. Header
        // and byte go out in a single send.
        auto h = header(Op::kEcho, 0);
        uint8_t msg[kHeaderSize + 1];
        std::copy(h.begin(), h.end(), msg);
        msg[kHeaderSize] = 0x42;
        uint8_t back = 0;
        if (auto err = send_all(fd, msg)) return err;
        if (auto err = recv_full(fd, std::span(&back, 1))) return base::wrapf(err, "connection {}: {}", i + 1, err);
        if (back != 0x42) return base::errorf("connection {} echoed {:#x}", i + 1, back);
        // Moving the descriptor into `open` keeps the tunnel up until the function returns, so the
        // memory reading below sees all of them.
        open.push_back(std::move(t->fd));
    }
    // Lets a garbage-collected client settle before its footprint is read.
    std::this_thread::sleep_for(1s);
    auto rss = rss_kib(c.pid());
    if (!rss.ok()) return rss.error();
    f.base_rss_mib = static_cast<double>(base_rss.value()) / 1024;
    f.rss_mib = static_cast<double>(rss.value()) / 1024;
    // From 20480 KiB to 30720 KiB with 100 connections gives 102.4 KiB each.
    f.kib_per_conn = (static_cast<double>(rss.value()) - static_cast<double>(base_rss.value())) / count;
    return f;
}

// Measures the CPU time per GiB of a bare relay: a feeder thread writes to `src`, this thread
// copies from relay_in to relay_out, and a drain thread reads from `sink`.
base::Result<double> measure_copy_floor(uint64_t bytes) {
    int in_port = 0, out_port = 0;
    auto in_l = listen_loopback(in_port, 1);
    auto out_l = listen_loopback(out_port, 1);
    if (!in_l.ok()) return in_l.error();
    if (!out_l.ok()) return out_l.error();
    // Both dials can precede the accepts on one thread, because the kernel completes a connection
    // to a listening socket before accept is called.
    auto src = dial_loopback(in_port, 5s);
    auto sink = dial_loopback(out_port, 5s);
    if (!src.ok()) return src.error();
    if (!sink.ok()) return sink.error();
    Fd relay_in(::accept(in_l->get(), nullptr, nullptr)), relay_out(::accept(out_l->get(), nullptr, nullptr));
    if (relay_in.get() < 0 || relay_out.get() < 0) return base::errorf("accept: {}", std::strerror(errno));
    for (int fd : {src->get(), sink->get(), relay_in.get(), relay_out.get()}) set_timeouts(fd, 10s);

    // Each of these is written by one thread and read by this one only after the joins.
    base::Error src_err, sink_err;
    std::thread feeder([&] {
        std::vector<uint8_t> b(256 * 1024, 0x5a);
        for (uint64_t left = bytes; left > 0 && !src_err;) {
            size_t k = static_cast<size_t>(std::min<uint64_t>(left, b.size()));
            src_err = send_all(src->get(), std::span<const uint8_t>(b.data(), k));
            left -= k;
        }
    });
    std::thread drain([&] {
        std::vector<uint8_t> b(256 * 1024);
        for (uint64_t left = bytes; left > 0;) {
            auto n = recv_some(sink->get(), b);
            if (!n.ok() || n.value() == 0) {
                sink_err = n.ok() ? base::Error::make("copy floor: sink saw the end early") : n.error();
                break;
            }
            left -= n.value();
        }
    });
    // This clock counts the calling thread alone, which leaves the feeder and the drain out. The
    // relay loop must therefore stay on this thread, between the two readings.
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    std::vector<uint8_t> b(64 * 1024);
    base::Error relay_err;
    for (uint64_t left = bytes; left > 0;) {
        auto n = recv_some(relay_in.get(), b);
        if (!n.ok() || n.value() == 0) {
            relay_err = n.ok() ? base::Error::make("copy floor: relay saw the end early") : n.error();
            break;
        }
        if ((relay_err = send_all(relay_out.get(), std::span<const uint8_t>(b.data(), n.value())))) break;
        left -= n.value();
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    if (relay_err) {
        // Unblock the others: their sockets end with ours.
        ::shutdown(relay_in.get(), SHUT_RDWR);
        ::shutdown(relay_out.get(), SHUT_RDWR);
    }
    feeder.join();
    drain.join();
    // The relay's error goes first, since the shutdown above can make the other two fail as a
    // consequence.
    if (relay_err) return relay_err;
    if (src_err) return src_err;
    if (sink_err) return sink_err;
    // The nanosecond part may be negative and the sum still holds: from 1.9 s to 3.1 s is 2 - 0.8
    // = 1.2.
    double cpu = double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) / 1e9;
    return cpu / (static_cast<double>(bytes) / double(1ull << 30));
}

CryptoCeiling measure_secretbox(int frames) {
    // A full frame on the wire is 1448 bytes: a 2-byte length and a secretbox
    // of 16 bytes of tag over 1430 bytes of frame payload.
    constexpr size_t kPayload = 1448 - 2 - crypto_secretbox_MACBYTES;
    uint8_t key[crypto_secretbox_KEYBYTES], nonce[crypto_secretbox_NONCEBYTES] = {};
    randombytes_buf(key, sizeof key);
    std::vector<uint8_t> msg(kPayload, 0x5a), box(kPayload + crypto_secretbox_MACBYTES), back(kPayload);
    CryptoCeiling c;
    auto t0 = Clock::now();
    for (int i = 0; i < frames; i++) {
        // Only the first nonce byte changes, and it wraps every 256 frames. Each seal overwrites
        // `box`, so just the last one is left for the second loop.
        nonce[0] = static_cast<uint8_t>(i);
        crypto_secretbox_easy(box.data(), msg.data(), msg.size(), nonce, key);
    }
    double seal = seconds_since(t0);
    // Restores the nonce of that last box with the same cast: for 300 frames, 299 becomes 43. Any
    // other value would make the tag check fail.
    nonce[0] = static_cast<uint8_t>(frames - 1);
    int bad = 0;
    t0 = Clock::now();
    // Opens the same box each time. A failed open returns -1, so `bad` stays 0 only if all
    // succeed; otherwise the open rate is reported as 0.
    for (int i = 0; i < frames; i++) bad += crypto_secretbox_open_easy(back.data(), box.data(), box.size(), nonce, key);
    double open = seconds_since(t0);
    const double bytes = static_cast<double>(kPayload) * frames;
    c.seal_mb_per_s = bytes / seal / 1e6;
    c.open_mb_per_s = bad == 0 ? bytes / open / 1e6 : 0;
    return c;
}

}  // namespace wholebench
