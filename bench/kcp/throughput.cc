// Bulk throughput of our KCP session against a kcp-go client with the same
// session parameters, both sending to the same kcp-go server on loopback in
// the same run, beside the ceiling that a 32-segment window flushed every
// 100 ms implies.
//
// KCP starts slowly (a slow-start threshold of 2 segments), so the average
// over a transfer mixes the ramp with the rate the session settles at. The
// figures are therefore taken apart from one timeline per transfer, and both
// timelines come from the same place: the kcp-go sink notes when each 16 KiB
// more has been read in order (see ramp.h for how a timeline is split).
// Measuring at the sink, not in each sender, means the same clock and the
// same reading loop for both clients, and counts only what really arrived;
// a sender's write returning says only that the bytes were queued.
//
// CPU seconds per MiB are the sending process's own (ours: this process;
// theirs: the client process). The average is the client's own clock, from
// before the dial to the sink's one-byte answer, as it always was.
//
//   kcp_throughput [MiB per run, default 24] [runs, default 2] [timeline]
//
// "timeline" prints each transfer's rate in every second as well. Runs take
// turns on who goes first. Each transfer has 10 minutes at most.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "kcp/segment.h"
#include "kcp/session.h"
#include "peers/kcp_peer/kcp_peer.h"
#include "ramp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTransferLimit = std::chrono::minutes(10);
constexpr uint64_t kTimelineEvery = 16 * 1024;

double cpu_self() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Sent {
    std::string error;
    double seconds = 0;
    double cpu = 0;
    uint32_t conv = 0;
};

// The same traffic as the Go client sends: an 8-byte count, the bytes in
// 64 KiB writes, then one byte back from the sink once all has arrived.
asio::awaitable<Sent> ours(std::string address, uint64_t bytes) {
    Sent run;
    double cpu0 = cpu_self();
    auto t0 = Clock::now();
    auto dialed = co_await kcp::dial_session(address);
    if (!dialed.ok()) {
        run.error = dialed.error().text();
        co_return run;
    }
    auto s = dialed.value();
    run.conv = s->conv();
    s->set_deadline(t0 + kTransferLimit);
    uint8_t hdr[8];
    for (int i = 0; i < 8; i++) hdr[i] = static_cast<uint8_t>(bytes >> (8 * i));
    auto w = co_await s->write(hdr);
    std::vector<uint8_t> buf(64 * 1024);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 7);
    for (uint64_t left = bytes; w.ok() && left > 0;) {
        size_t k = std::min<uint64_t>(left, buf.size());
        w = co_await s->write(std::span<const uint8_t>(buf.data(), k));
        left -= k;
    }
    if (!w.ok()) {
        run.error = "write: " + w.error().text();
        co_return run;
    }
    uint8_t ack = 0;
    auto r = co_await s->read(std::span<uint8_t>(&ack, 1));
    if (!r.ok()) run.error = "read: " + r.error().text();
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpu = cpu_self() - cpu0;
    s->close();
    co_return run;
}

struct Figures {
    double average = 0;  // bytes/s, client's clock, ramp included
    double cpu_per_mib = 0;
    kcpbench::Ramp ramp;
    std::vector<double> per_second;
};

// One transfer's figures from what the client measured and what the sink saw.
bool figures_of(peers::KcpPeer& sink, uint32_t conv, uint64_t bytes, double seconds, double cpu, bool timeline,
                Figures& out, std::string& error) {
    auto seen = sink.arrivals(conv, std::chrono::seconds(30));
    if (!seen.ok) {
        error = seen.error;
        return false;
    }
    if (seen.bytes != bytes) {
        error = "the sink got " + std::to_string(seen.bytes) + " of " + std::to_string(bytes) + " bytes";
        return false;
    }
    std::vector<kcpbench::Point> points;
    points.reserve(seen.points.size());
    for (auto& a : seen.points) points.push_back({a.seconds, double(a.bytes)});
    out.ramp = kcpbench::split_ramp(points);
    if (!out.ramp.ok) {
        error = out.ramp.error;
        return false;
    }
    out.average = double(bytes) / seconds;
    out.cpu_per_mib = cpu / (double(bytes) / (1 << 20));
    if (timeline) out.per_second = kcpbench::window_rates(points, 1.0);
    return true;
}

bool run_ours(peers::KcpPeer& sink, uint64_t bytes, bool timeline, Figures& out, std::string& error) {
    Sent a = base::block_on(ours(sink.address(), bytes));
    if (!a.error.empty()) {
        error = "our session failed: " + a.error;
        return false;
    }
    return figures_of(sink, a.conv, bytes, a.seconds, a.cpu, timeline, out, error);
}

bool run_theirs(peers::KcpPeer& sink, uint64_t bytes, bool timeline, Figures& out, std::string& error) {
    auto b = peers::run_kcp_client(sink.address(), bytes, kTransferLimit);
    if (!b.ok) {
        error = b.error;
        return false;
    }
    return figures_of(sink, b.conv, bytes, b.seconds, b.cpu_seconds, timeline, out, error);
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
}

void print_row(int run, const char* who, const Figures& f, uint64_t bytes, double ceiling) {
    std::printf("%-4d %-8s %8.1f %10.3f %7.1f %8.1f %8.1f %10.5f%s\n", run, who, f.ramp.steady_rate / 1000,
                f.ramp.steady_rate / ceiling, f.ramp.ramp_seconds, f.average / 1000, double(bytes) / f.average,
                f.cpu_per_mib, f.ramp.settled ? "" : "  (the ramp ran into the second half: run longer)");
}

void print_timeline(int run, const char* who, const Figures& f) {
    std::printf("%d %s KB/s in each second:", run, who);
    for (double r : f.per_second) std::printf(" %.0f", r / 1000);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Rows show up as runs finish, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 24;
    int runs = argc > 2 ? std::atoi(argv[2]) : 2;
    bool timeline = argc > 3 && std::strcmp(argv[3], "timeline") == 0;
    if (mib == 0 || mib > 4096 || runs <= 0 || runs > 100 || (argc > 3 && !timeline) || argc > 4) {
        std::fprintf(stderr, "usage: %s [MiB per run, 1..4096] [runs, 1..100] [timeline]\n", argv[0]);
        return 2;
    }
    uint64_t bytes = mib << 20;
    auto server = peers::KcpPeer::timeline_sink(kTimelineEvery);
    double ceiling = double(kcp::kSndWnd) * kcp::kMss / (kcp::kInterval / 1000.0);
    std::printf("kcp bulk send, %llu MiB per run, kcp-go server (sink) at %s\n", (unsigned long long)mib,
                server->address().c_str());
    std::printf("window ceiling: %u segments x %u bytes per %u ms = %.0f KB/s (KB = 1000 bytes)\n", kcp::kSndWnd,
                kcp::kMss, kcp::kInterval, ceiling / 1000);
    std::printf(
        "steady: rate over the second half of the sink's timeline; ramp: first byte to the end of the\n"
        "first 1 s window at >= 90%% of steady; average: whole transfer on the client's clock\n\n");
    std::printf("%-4s %-8s %8s %10s %7s %8s %8s %10s\n", "run", "client", "steady", "of ceiling", "ramp s", "average",
                "seconds", "cpu s/MiB");

    std::vector<Figures> mine, theirs;
    for (int i = 1; i <= runs; i++) {
        Figures a, b;
        std::string error;
        // Odd runs start with ours, even runs with kcp-go's, so neither
        // always gets the fresher machine.
        bool ok = i % 2
                      ? run_ours(*server, bytes, timeline, a, error) && run_theirs(*server, bytes, timeline, b, error)
                      : run_theirs(*server, bytes, timeline, b, error) && run_ours(*server, bytes, timeline, a, error);
        if (!ok) {
            std::fprintf(stderr, "run %d: %s\n", i, error.c_str());
            return 1;
        }
        print_row(i, "corvane", a, bytes, ceiling);
        print_row(i, "kcp-go", b, bytes, ceiling);
        mine.push_back(a);
        theirs.push_back(b);
    }
    if (timeline) {
        std::printf("\n");
        for (int i = 0; i < runs; i++) {
            print_timeline(i + 1, "corvane", mine[i]);
            print_timeline(i + 1, "kcp-go ", theirs[i]);
        }
    }

    auto pick = [](const std::vector<Figures>& v, auto field) {
        std::vector<double> out;
        for (auto& f : v) out.push_back(field(f));
        return out;
    };
    auto steady = [](const Figures& f) { return f.ramp.steady_rate; };
    auto ramp = [](const Figures& f) { return f.ramp.ramp_seconds; };
    auto average = [](const Figures& f) { return f.average; };
    auto cpu = [](const Figures& f) { return f.cpu_per_mib; };
    std::vector<double> steady_ratio, ramp_ratio, average_ratio;
    for (int i = 0; i < runs; i++) {
        steady_ratio.push_back(mine[i].ramp.steady_rate / theirs[i].ramp.steady_rate);
        ramp_ratio.push_back(mine[i].ramp.ramp_seconds / theirs[i].ramp.ramp_seconds);
        average_ratio.push_back(mine[i].average / theirs[i].average);
    }
    std::printf("\nmeans over %d runs\n", runs);
    for (auto [who, v] : {std::pair{"corvane", &mine}, std::pair{"kcp-go ", &theirs}}) {
        double s = mean(pick(*v, steady));
        std::printf(
            "%s steady %.1f KB/s (%.3f of ceiling), ramp %.1f s, average %.1f KB/s (%.3f of ceiling), "
            "%.5f cpu s/MiB\n",
            who, s / 1000, s / ceiling, mean(pick(*v, ramp)), mean(pick(*v, average)) / 1000,
            mean(pick(*v, average)) / ceiling, mean(pick(*v, cpu)));
    }
    std::printf("corvane/kcp-go (mean of per-run ratios): steady %.3f, ramp time %.3f, average %.3f\n",
                mean(steady_ratio), mean(ramp_ratio), mean(average_ratio));
    return 0;
}
