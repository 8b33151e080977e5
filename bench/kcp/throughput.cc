// Bulk throughput of our KCP session against a kcp-go client with the same
// session parameters, both sending to the same kcp-go server on loopback in
// one run, beside the ceiling that a 32-segment window flushed every 100 ms
// implies. CPU seconds per MiB are the sending process's own (ours: this
// process; theirs: the client process).
//
//   kcp_throughput [MiB per run, default 8] [runs, default 1]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "kcp/segment.h"
#include "kcp/session.h"
#include "peers/kcp_peer/kcp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_self() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Run {
    std::string error;
    double seconds = 0;
    double cpu = 0;
};

// The same traffic as the Go client sends: an 8-byte count, the bytes in
// 64 KiB writes, then one byte back from the sink once all has arrived.
asio::awaitable<Run> ours(std::string address, uint64_t bytes) {
    Run run;
    double cpu0 = cpu_self();
    auto t0 = Clock::now();
    auto dialed = co_await kcp::DialSession(address);
    if (!dialed.ok()) {
        run.error = dialed.error().text();
        co_return run;
    }
    auto s = dialed.value();
    s->set_deadline(t0 + std::chrono::minutes(10));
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

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8;
    int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    if (mib == 0 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [MiB per run] [runs]\n", argv[0]);
        return 2;
    }
    uint64_t bytes = mib << 20;
    auto server = peers::KcpPeer::Sink();
    double ceiling = double(kcp::kSndWnd) * kcp::kMss / (kcp::kInterval / 1000.0);
    std::printf("kcp bulk send, %llu MiB per run, kcp-go server (sink) at %s\n", (unsigned long long)mib,
                server->address().c_str());
    std::printf("window ceiling: %u segments x %u bytes per %u ms = %.0f KB/s\n", kcp::kSndWnd, kcp::kMss,
                kcp::kInterval, ceiling / 1000);
    std::printf("%-8s %-8s %10s %10s %12s\n", "run", "client", "seconds", "KB/s", "cpu s/MiB");
    double sum_ours = 0, sum_theirs = 0, cpu_ours = 0, cpu_theirs = 0;
    for (int i = 0; i < runs; i++) {
        Run a = base::block_on(ours(server->address(), bytes));
        if (!a.error.empty()) {
            std::fprintf(stderr, "our session failed: %s\n", a.error.c_str());
            return 1;
        }
        auto b = peers::RunKcpClient(server->address(), bytes, std::chrono::minutes(10));
        if (!b.ok) {
            std::fprintf(stderr, "%s\n", b.error.c_str());
            return 1;
        }
        std::printf("%-8d %-8s %10.2f %10.1f %12.5f\n", i + 1, "corvane", a.seconds, double(bytes) / a.seconds / 1000,
                    a.cpu / double(mib));
        std::printf("%-8d %-8s %10.2f %10.1f %12.5f\n", i + 1, "kcp-go", b.seconds, double(bytes) / b.seconds / 1000,
                    b.cpu_seconds / double(mib));
        sum_ours += a.seconds;
        sum_theirs += b.seconds;
        cpu_ours += a.cpu;
        cpu_theirs += b.cpu_seconds;
    }
    double total = double(bytes) * runs;
    std::printf("\ncorvane %.1f KB/s (%.0f%% of ceiling), %.5f cpu s/MiB\n", total / sum_ours / 1000,
                100 * total / sum_ours / ceiling, cpu_ours / double(mib * runs));
    std::printf("kcp-go  %.1f KB/s (%.0f%% of ceiling), %.5f cpu s/MiB\n", total / sum_theirs / 1000,
                100 * total / sum_theirs / ceiling, cpu_theirs / double(mib * runs));
    std::printf("throughput ratio corvane/kcp-go: %.2f\n", sum_theirs / sum_ours);
    return 0;
}
