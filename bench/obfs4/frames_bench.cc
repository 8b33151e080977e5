// Frame codec throughput beside libsodium's secretbox on the same sizes (the
// ceiling: a frame is one secretbox plus a SipHash block and a few copies),
// and how fast the handshake's session keys can be made.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "obfs4/elligator/elligator.h"
#include "obfs4/elligator/field.h"
#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "test_server.h"

namespace {

std::array<uint8_t, obfs4::kKeyMaterialLength> key() {
    std::array<uint8_t, obfs4::kKeyMaterialLength> k;
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i);
    return k;
}

// Seal one full frame, then open it again, as the two ends of a stream do.
void BM_FrameEncodeDecode(benchmark::State& state) {
    auto k = key();
    obfs4::FrameEncoder enc(k);
    obfs4::FrameDecoder dec(k);
    std::vector<uint8_t> payload(obfs4::kMaxPacketPayloadLength, 0x5a), frame(obfs4::kMaximumSegmentLength);
    for (auto _ : state) {
        auto n = enc.encode_packet(obfs4::kPacketTypePayload, payload, 0, frame);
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
    std::vector<uint8_t> msg(obfs4::kMaximumFramePayloadLength, 0x5a), box(msg.size()), out(msg.size());
    uint8_t mac[crypto_secretbox_MACBYTES];
    for (auto _ : state) {
        nonce[23]++;
        crypto_secretbox_detached(box.data(), mac, msg.data(), msg.size(), nonce, k);
        int r = crypto_secretbox_open_detached(out.data(), box.data(), mac, box.size(), nonce, k);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * obfs4::kMaxPacketPayloadLength));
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

// The client's side of one handshake without I/O: the request (padding of
// average length) and, separately, checking a server's response of average
// padding and deriving the keys. Both are on the path from CONNECT to reply.
struct HandshakeFixture {
    obfs4test::Identity who = obfs4test::Identity::make(3);
    int64_t epoch = obfs4::epoch_hour_now();
    std::vector<uint8_t> pad = std::vector<uint8_t>(4100, 0x33);
};

void BM_ClientRequest(benchmark::State& state) {
    HandshakeFixture f;
    auto sk = obfs4::generate_session_key();
    for (auto _ : state) {
        obfs4::ClientHandshake hs(f.who.id, f.who.pub_b, sk, f.epoch, f.pad);
        benchmark::DoNotOptimize(hs.request().data());
    }
}
BENCHMARK(BM_ClientRequest);

void BM_ClientParseResponse(benchmark::State& state) {
    HandshakeFixture f;
    auto sk = obfs4::generate_session_key();
    std::vector<uint8_t> request;
    {
        obfs4::ClientHandshake hs(f.who.id, f.who.pub_b, sk, f.epoch, f.pad);
        request.assign(hs.request().begin(), hs.request().end());
    }
    auto reply = obfs4test::answer(f.who, request, f.epoch, 4000);
    if (!reply) {
        state.SkipWithError("the test server refused the request");
        return;
    }
    for (auto _ : state) {
        obfs4::ClientHandshake hs(f.who.id, f.who.pub_b, sk, f.epoch, f.pad);
        auto r = hs.parse_response(reply->response);
        if (!r.ok() || !r.value()) state.SkipWithError("response did not check out");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ClientParseResponse);

void BM_X25519(benchmark::State& state) {
    uint8_t q[32], n[32] = {7}, p[32] = {9};
    for (auto _ : state) {
        int r = crypto_scalarmult(q, n, p);
        benchmark::DoNotOptimize(r);
        n[1]++;
    }
}
BENCHMARK(BM_X25519);

void BM_RepresentativeToPublic(benchmark::State& state) {
    auto sk = obfs4::generate_session_key();
    for (auto _ : state) {
        auto k = obfs4::representative_to_public(sk.representative);
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(BM_RepresentativeToPublic);

// The field work under both of the above: one inversion is one full exponentiation chain (about
// 254 squarings), and a run of dependent products shows a multiplication's latency.
void BM_FieldInvert(benchmark::State& state) {
    obfs4::field::Element x = obfs4::field::from_u64(0x1234567);
    for (auto _ : state) {
        x = obfs4::field::invert(x);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_FieldInvert);

void BM_FieldMul(benchmark::State& state) {
    obfs4::field::Element x = obfs4::field::from_u64(0x1234567), y = obfs4::field::from_u64(0x7654321);
    for (auto _ : state) {
        x = obfs4::field::mul(x, y);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_FieldMul);

}  // namespace

BENCHMARK_MAIN();
