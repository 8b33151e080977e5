// Two KCP engines joined by a network that the input runs: it drops,
// duplicates, reorders and delays each datagram, and decides when each side
// sends, flushes and reads. Whatever the network does, each side may only
// ever read a prefix of what the other sent, message by message; once the
// network turns honest, everything sent must arrive.
#include <algorithm>
#include <deque>
#include <vector>

#include "drive.h"
#include "kcp/engine.h"

namespace {

constexpr uint32_t kConv = 0x0a0b0c0d;

using Bytes = std::vector<uint8_t>;

struct Side {
    std::deque<Bytes> wire;  // datagrams on their way to the other side
    kcp::Engine engine;
    std::vector<Bytes> sent, got;
    uint32_t next = 0;  // tags the messages so every one differs
    Side() : engine(kConv, [this](std::span<const uint8_t> d) { wire.emplace_back(d.begin(), d.end()); }) {}

    void send(size_t len) {
        Bytes m(len);
        for (size_t i = 0; i < len; i++) m[i] = static_cast<uint8_t>(next * 131 + i);
        next++;
        if (engine.send(m)) sent.push_back(std::move(m));
    }
};

// Reads everything `to` has whole and checks it against what `from` sent.
void drain(Side& to, const Side& from) {
    Bytes buf(kcp::Buffer::kSize * kcp::kRcvWnd);
    for (;;) {
        int n = to.engine.recv(buf);
        if (n < 0) {
            FUZZ_CHECK(n == -1);
            return;
        }
        FUZZ_CHECK(to.got.size() < from.sent.size());
        FUZZ_CHECK(Bytes(buf.begin(), buf.begin() + n) == from.sent[to.got.size()]);
        to.got.emplace_back(buf.begin(), buf.begin() + n);
    }
}

void deliver(Side& from, Side& to, size_t index, uint32_t now) { to.engine.input(from.wire[index], now); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Side a, b;
    uint32_t now = in.u32();
    for (int op = 0; !in.empty() && op < 1024; op++) {
        uint8_t kind = in.u8();
        Side& from = kind & 0x80 ? b : a;
        Side& to = kind & 0x80 ? a : b;
        switch (kind % 8) {
            case 0: from.send(in.u16() % (kcp::kMss * 4)); break;
            case 1:
                now += in.u8();
                a.engine.flush(now);
                b.engine.flush(now);
                break;
            case 2:  // deliver in order
                if (!from.wire.empty()) {
                    deliver(from, to, 0, now);
                    from.wire.pop_front();
                }
                break;
            case 3:  // lose
                if (!from.wire.empty()) from.wire.pop_front();
                break;
            case 4:  // duplicate
                if (!from.wire.empty()) deliver(from, to, 0, now);
                break;
            case 5:  // overtake the ones in front
                if (!from.wire.empty()) {
                    size_t i = in.u8() % from.wire.size();
                    deliver(from, to, i, now);
                    from.wire.erase(from.wire.begin() + static_cast<ptrdiff_t>(i));
                }
                break;
            case 6: drain(to, from); break;
            case 7:  // a long silence
                now += in.u16();
                break;
        }
    }

    // An honest network from here on: every datagram arrives, in order, and
    // the clock runs to each engine's next flush. Retransmissions wait one
    // RTO more after each loss; skipping quiet stretches keeps even a long
    // history of losses within the bound on rounds.
    for (int round = 0; round < 20000; round++) {
        drain(a, b);
        drain(b, a);
        if (a.got.size() == b.sent.size() && b.got.size() == a.sent.size() && a.engine.wait_snd() == 0 &&
            b.engine.wait_snd() == 0)
            break;
        a.engine.flush(now);
        b.engine.flush(now);
        // Nothing due: skip to where a grown RTO or a window probe fires.
        const bool quiet = a.wire.empty() && b.wire.empty();
        while (!a.wire.empty() || !b.wire.empty()) {
            if (!a.wire.empty()) {
                deliver(a, b, 0, now);
                a.wire.pop_front();
            }
            if (!b.wire.empty()) {
                deliver(b, a, 0, now);
                b.wire.pop_front();
            }
        }
        int32_t next = std::min(kcp::diff32(a.engine.next_flush(now), now), kcp::diff32(b.engine.next_flush(now), now));
        now += quiet ? 10000u : static_cast<uint32_t>(std::max(next, 1));
    }
    FUZZ_CHECK(a.got.size() == b.sent.size());
    FUZZ_CHECK(b.got.size() == a.sent.size());
    a.engine.release();
    b.engine.release();
    return 0;
}
