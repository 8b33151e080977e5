// Frame codec throughput beside libsodium's secretbox on the same sizes (the
// ceiling: a frame is one secretbox plus a SipHash block and a few copies),
// and how fast the handshake's session keys can be made.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "obfs4/elligator/elligator.h"
#include "obfs4/framing.h"

namespace {

std::array<uint8_t, obfs4::keyMaterialLength> key() {
    std::array<uint8_t, obfs4::keyMaterialLength> k;
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i);
    return k;
}

// Seal one full frame, then open it again, as the two ends of a stream do.
void BM_FrameEncodeDecode(benchmark::State& state) {
    auto k = key();
    obfs4::FrameEncoder enc(k);
    obfs4::FrameDecoder dec(k);
    std::vector<uint8_t> payload(obfs4::maxPacketPayloadLength, 0x5a), frame(obfs4::maximumSegmentLength);
    for (auto _ : state) {
        auto n = enc.encode_packet(obfs4::packetTypePayload, payload, 0, frame);
        auto st = dec.decode(std::span<const uint8_t>(frame.data(), n.value()));
        benchmark::DoNotOptimize(st);
        if (!st.ok() || !st->plaintext) state.SkipWithError("frame did not decode");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FrameEncodeDecode);

// The same work with nothing but secretbox: seal and open 1430 bytes.
void BM_SecretboxSealOpen(benchmark::State& state) {
    uint8_t k[crypto_secretbox_KEYBYTES] = {1}, nonce[crypto_secretbox_NONCEBYTES] = {2};
    std::vector<uint8_t> msg(obfs4::maximumFramePayloadLength, 0x5a), box(msg.size()), out(msg.size());
    uint8_t mac[crypto_secretbox_MACBYTES];
    for (auto _ : state) {
        nonce[23]++;
        crypto_secretbox_detached(box.data(), mac, msg.data(), msg.size(), nonce, k);
        int r = crypto_secretbox_open_detached(out.data(), box.data(), mac, box.size(), nonce, k);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * obfs4::maxPacketPayloadLength));
}
BENCHMARK(BM_SecretboxSealOpen);

// A session key and its representative, as every dial makes one.
void BM_SessionKeyGeneration(benchmark::State& state) {
    for (auto _ : state) {
        auto sk = obfs4::generate_session_key();
        benchmark::DoNotOptimize(sk);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SessionKeyGeneration);

}  // namespace

BENCHMARK_MAIN();
