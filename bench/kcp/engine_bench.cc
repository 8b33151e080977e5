// The protocol core alone: two engines passing messages on a virtual clock,
// no sockets. What one segment costs to queue, send, take and acknowledge.
#include <benchmark/benchmark.h>

#include <vector>

#include "kcp/engine.h"

namespace {

void BM_EngineTransfer(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<std::vector<uint8_t>> to_b, to_a;
    kcp::Engine a(7, [&](std::span<const uint8_t> d) { to_b.emplace_back(d.begin(), d.end()); });
    kcp::Engine b(7, [&](std::span<const uint8_t> d) { to_a.emplace_back(d.begin(), d.end()); });
    std::vector<uint8_t> msg(size, 0x5a), into(size);
    uint32_t now = 0;
    uint64_t delivered = 0;
    for (auto _ : state) {
        while (a.writable()) a.send(msg);
        a.flush(now);
        for (auto& d : to_b) b.input(d, now);
        to_b.clear();
        while (b.peek_size() >= 0) delivered += static_cast<uint64_t>(b.recv(into));
        b.flush(now);
        for (auto& d : to_a) a.input(d, now);
        to_a.clear();
        now += 10;
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(BM_EngineTransfer)->Arg(100)->Arg(1376);

void BM_EngineInputAck(benchmark::State& state) {
    // A datagram of 32 acknowledgements, the most common thing a bulk
    // sender takes in.
    kcp::Engine e(7, [](std::span<const uint8_t>) {});
    std::vector<uint8_t> d(32 * kcp::kOverhead);
    for (uint32_t i = 0; i < 32; i++) {
        kcp::SegmentHeader h{7, kcp::kCmdAck, 0, 32, 0, i, 0, 0};
        kcp::encode_header(h, d.data() + i * kcp::kOverhead);
    }
    for (auto _ : state) benchmark::DoNotOptimize(e.input(d, 0));
    state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_EngineInputAck);

}  // namespace

BENCHMARK_MAIN();
