// Datagrams from a KCP peer (or anyone who can reach the session's port),
// mixed with the engine's own sends, flushes and reads in an order the input
// chooses. Whatever arrives, the engine's answers must stay within its own
// contract: well-formed datagrams of at most one MTU, a flush timer no
// further out than one interval, and reads that agree with peek_size().
#include <algorithm>
#include <vector>

#include "drive.h"
#include "kcp/engine.h"

namespace {

constexpr uint32_t kConv = 0x01020304;

// What the engine sends must be whole segments of its own conversation.
void check_own_datagram(std::span<const uint8_t> d) {
    FUZZ_CHECK(d.size() >= kcp::kOverhead && d.size() <= kcp::kMtu);
    while (!d.empty()) {
        FUZZ_CHECK(d.size() >= kcp::kOverhead);
        auto h = kcp::decode_header(d.data());
        FUZZ_CHECK(h.conv == kConv);
        FUZZ_CHECK(h.cmd >= kcp::kCmdPush && h.cmd <= kcp::kCmdWins);
        FUZZ_CHECK(h.len <= kcp::kMss && h.len <= d.size() - kcp::kOverhead);
        FUZZ_CHECK(h.wnd <= kcp::kRcvWnd);
        d = d.subspan(kcp::kOverhead + h.len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    kcp::Engine e(kConv, [](std::span<const uint8_t> d) { check_own_datagram(d); });
    uint32_t now = in.u32();
    std::vector<uint8_t> buf;
    for (int op = 0; !in.empty() && op < 512; op++) {
        switch (in.u8() % 4) {
            case 0: {
                auto d = in.take(in.u16() % 3000);
                auto verdict = e.input(d, now);
                if (d.size() < kcp::kOverhead) FUZZ_CHECK(verdict == kcp::Engine::Input::kTooShort);
                break;
            }
            case 1:
                now += in.u8() * 4u;
                e.flush(now);
                FUZZ_CHECK(kcp::diff32(e.next_flush(now), now) >= 0);
                FUZZ_CHECK(kcp::diff32(e.next_flush(now), now) <= int32_t(kcp::kInterval));
                break;
            case 2: {
                std::vector<uint8_t> msg(in.u16() % (kcp::kMss * (kcp::kRcvWnd + 1)), 0x5a);
                size_t frags = (msg.size() + kcp::kMss - 1) / kcp::kMss;
                FUZZ_CHECK(e.send(msg) == (!msg.empty() && frags < kcp::kRcvWnd));
                break;
            }
            case 3: {
                buf.resize(in.u16());
                int peek = e.peek_size();
                int got = e.recv(buf);
                if (peek < 0) FUZZ_CHECK(got == -1);
                else if (size_t(peek) > buf.size()) FUZZ_CHECK(got == -2);
                else FUZZ_CHECK(got == peek);
                break;
            }
        }
    }
    e.release();
    return 0;
}
