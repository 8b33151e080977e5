/*
 * Checks both directions between UDP datagrams and a byte stream in which each datagram follows a
 * two-byte length, low byte first. Most tests build the stream bytes with seq and cat, hand them
 * to a MemoryStream in chosen chunks and let read_all collect datagrams up to the final error. The
 * last test sends a datagram through real loopback sockets and checks the frame made from it.
 */
#include "corvane/framing.h"

#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/runtime.h"
#include "support/memory_stream.h"

using Bytes = std::vector<uint8_t>;
using testsupport::MemoryStream;

namespace {

// An empty optional stands for a frame that was dropped, which differs from a datagram of zero
// bytes. err stays unset if read_all runs out of rounds.
struct ReadOutcome {
    std::vector<std::optional<Bytes>> datagrams;
    base::Error err;
};

// Reads frames until the first error, the way one stream reader does.
ReadOutcome read_all(MemoryStream& s, size_t capacity = corvane::MaxUDPLen) {
    // block_on returns only once the coroutine has finished, so capturing the parameters by
    // reference is fine.
    return base::block_on([&]() -> asio::awaitable<ReadOutcome> {
        ReadOutcome out;
        // One buffer and one pair of length bytes serve all the frames; the capacity decides which
        // frame counts as oversized.
        Bytes buf(capacity);
        std::array<uint8_t, 2> len{};
        // The bound keeps a reader that never reports an error from hanging the test.
        for (int i = 0; i < 100; i++) {
            auto r = co_await corvane::ReadTCPFrameUDP(s, buf, len);
            if (!r.ok()) {
                out.err = r.error();
                break;
            }
            out.datagrams.push_back(r.value());
        }
        co_return out;
    }());
}

// Values wrap at 256, so seq(300, 7) reaches 0 again at index 249. Counting bytes make a lost or
// shifted byte visible, which a constant fill would not.
Bytes seq(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// 300 is 0x012C and goes out as 2C 01; 65507, the largest UDP payload over IPv4, is 0xFFE3 and
// goes out as E3 FF.
TEST(Framing, FrameBytes) {
    struct Case {
        size_t n;
        uint8_t lo, hi;
    } cases[] = {{0, 0x00, 0x00}, {3, 0x03, 0x00}, {300, 0x2C, 0x01}, {65507, 0xE3, 0xFF}};
    for (const auto& c : cases) {
        Bytes d = seq(c.n);
        Bytes f = corvane::frame_datagram(d);
        ASSERT_EQ(f.size(), c.n + 2);
        EXPECT_EQ(f[0], c.lo);
        EXPECT_EQ(f[1], c.hi);
        EXPECT_TRUE(std::equal(d.begin(), d.end(), f.begin() + 2));
    }
    EXPECT_EQ(corvane::frame_datagram(Bytes{1, 2, 3}), (Bytes{3, 0, 1, 2, 3}));
}

TEST(Framing, ReadsFramesAcrossChunkBoundaries) {
    // The same bytes split in awkward places must give the same datagrams.
    Bytes wire = cat({{3, 0, 1, 2, 3}, {0, 0}, corvane::frame_datagram(seq(300, 7)), corvane::frame_datagram(seq(65507))});
    // Chunks of 1 split the length itself, 2 end right after the first length, 5 end exactly with
    // the first frame, and 1000 put three whole frames and the start of the fourth into one chunk.
    for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, size_t{1000}}) {
        std::vector<Bytes> chunks;
        for (size_t i = 0; i < wire.size(); i += cut)
            chunks.emplace_back(wire.begin() + i, wire.begin() + std::min(wire.size(), i + cut));
        MemoryStream s(chunks);
        auto out = read_all(s);
        ASSERT_EQ(out.datagrams.size(), 4u) << cut;
        EXPECT_EQ(*out.datagrams[0], (Bytes{1, 2, 3}));
        EXPECT_EQ(*out.datagrams[1], Bytes{});
        EXPECT_EQ(*out.datagrams[2], seq(300, 7));
        EXPECT_EQ(*out.datagrams[3], seq(65507));
        // A clean end between frames is a plain end of stream.
        EXPECT_EQ(out.err.text(), "read err on 127.0.0.1:1111 from 127.0.0.2:2222: EOF");
        EXPECT_TRUE(base::Is(out.err, base::ErrEOF()));
    }
}

// The first case stops after half a length, the second after two of five announced bytes. Both
// must differ from the plain EOF between frames.
TEST(Framing, EndsInsideAFrame) {
    struct Case {
        Bytes wire;
    } cases[] = {{{5}}, {{5, 0, 1, 2}}};
    for (const auto& c : cases) {
        MemoryStream s({c.wire});
        auto out = read_all(s);
        EXPECT_TRUE(out.datagrams.empty());
        EXPECT_EQ(out.err.text(), "read err on 127.0.0.1:1111 from 127.0.0.2:2222: unexpected EOF");
        EXPECT_TRUE(base::Is(out.err, base::ErrUnexpectedEOF()));
    }
}

TEST(Framing, StreamErrorIsWrapped) {
    base::Error reset = base::Error::New("connection reset by peer");
    // The frame announces two bytes and only one arrives, yet the stream's own error has to come
    // through instead of an unexpected EOF.
    MemoryStream s({{2, 0, 9}}, reset);
    auto out = read_all(s);
    EXPECT_EQ(out.err.text(), "read err on 127.0.0.1:1111 from 127.0.0.2:2222: connection reset by peer");
    EXPECT_TRUE(base::Is(out.err, reset));
}

TEST(Framing, OversizedFrameIsDroppedAndTheStreamStaysInStep) {
    // 65508 announced with a 65507-byte buffer; the frame after it must still
    // be read whole.
    Bytes big = seq(65508);
    // E4 FF is 65508, one over the capacity. The body has to be consumed even though it is
    // dropped: otherwise its first bytes, 0 and 1, would be taken for a length of 256.
    Bytes wire = cat({{0xE4, 0xFF}, big, {3, 0, 9, 8, 7}});
    MemoryStream s({wire});
    testing::internal::CaptureStdout();
    auto out = read_all(s);
    // Ends the capture before the assertions, so that their failure messages reach the real
    // output.
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.datagrams.size(), 2u);
    EXPECT_FALSE(out.datagrams[0].has_value());  // nothing for OpenVPN
    EXPECT_EQ(*out.datagrams[1], (Bytes{9, 8, 7}));
    EXPECT_EQ(printed, "Recovered panic: frame length 65508 exceeds datagram buffer capacity 65507\n");
    EXPECT_TRUE(base::Is(out.err, base::ErrEOF()));
}

TEST(Framing, UDPDatagramBecomesAFrame) {
    // The coroutine reports by returning text, since the fatal gtest assertions use a plain
    // return, which a coroutine does not allow.
    auto result = base::block_on([]() -> asio::awaitable<std::string> {
        auto ex = base::executor();
        // Port 0 lets the system choose a free port; local_endpoint() then gives the real one.
        asio::ip::udp::socket rx(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::ip::udp::socket tx(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        Bytes big = seq(65507, 1);
        co_await tx.async_send_to(asio::buffer(big), rx.local_endpoint(), asio::use_awaitable);
        Bytes scratch(corvane::MaxUDPLen);
        auto r = co_await corvane::ReadUDPFrameTCP(rx, scratch);
        if (!r.ok()) co_return r.error().text();
        const auto& f = r.value().frame;
        if (f.size() != 65509 || f[0] != 0xE3 || f[1] != 0xFF) co_return "bad frame header";
        if (!std::equal(big.begin(), big.end(), f.begin() + 2)) co_return "bad frame body";
        if (r.value().source != tx.local_endpoint()) co_return "wrong source";
        // The frame owns its bytes: reusing the scratch buffer leaves it alone.
        std::fill(scratch.begin(), scratch.end(), 0);
        // The payload starts at 1, so a frame that pointed into the zeroed scratch buffer would
        // show 0 here.
        if (f[2] != 1) co_return "frame shares the scratch buffer";
        // A failed receive comes back as an error, never as an empty frame.
        rx.close();
        auto r2 = co_await corvane::ReadUDPFrameTCP(rx, scratch);
        if (r2.ok()) co_return "read on a closed socket succeeded";
        co_return r2.error().text().rfind("read err on ", 0) == 0 ? "ok" : r2.error().text();
    }());
    EXPECT_EQ(result, "ok");
}
