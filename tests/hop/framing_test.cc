#include "hop/datagram_frames.h"
#include "hop/datagram_queue.h"
#include "hop/udp_side.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/runtime.h"
#include "support/allocation_count.h"
#include "support/memory_stream.h"

using Bytes = std::vector<uint8_t>;
using testsupport::MemoryStream;

namespace {

struct ReadOutcome {
    std::vector<Bytes> datagrams;
    base::Error err;
};

// Reads frames until the first error, the way the relay's stream reader does.
ReadOutcome read_all(MemoryStream& s, size_t capacity = hop::kMaxUdpLen) {
    return base::block_on([&]() -> asio::awaitable<ReadOutcome> {
        ReadOutcome out;
        hop::FrameReader frames(capacity);
        for (int i = 0; i < 100000; i++) {
            if (base::Error err = frames.took(co_await s.read(frames.room()), s)) {
                out.err = err;
                break;
            }
            // An oversized frame yields nothing.
            while (auto d = frames.next()) out.datagrams.emplace_back(d->begin(), d->end());
        }
        co_return out;
    }());
}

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

TEST(Framing, FrameBytes) {
    struct Case {
        size_t n;
        uint8_t lo, hi;
    } cases[] = {{0, 0x00, 0x00}, {3, 0x03, 0x00}, {300, 0x2C, 0x01}, {65507, 0xE3, 0xFF}};
    for (const auto& c : cases) {
        Bytes d = seq(c.n);
        Bytes f = hop::frame_datagram(d);
        ASSERT_EQ(f.size(), c.n + 2);
        EXPECT_EQ(f[0], c.lo);
        EXPECT_EQ(f[1], c.hi);
        EXPECT_TRUE(std::equal(d.begin(), d.end(), f.begin() + 2));
    }
    EXPECT_EQ(hop::frame_datagram(Bytes{1, 2, 3}), (Bytes{3, 0, 1, 2, 3}));
}

TEST(Framing, ReadsFramesAcrossChunkBoundaries) {
    // The same bytes split in awkward places must give the same datagrams.
    Bytes wire = cat({{3, 0, 1, 2, 3}, {0, 0}, hop::frame_datagram(seq(300, 7)), hop::frame_datagram(seq(65507))});
    for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, size_t{1000}, size_t{70000}}) {
        std::vector<Bytes> chunks;
        for (size_t i = 0; i < wire.size(); i += cut)
            chunks.emplace_back(wire.begin() + i, wire.begin() + std::min(wire.size(), i + cut));
        MemoryStream s(chunks);
        auto out = read_all(s);
        ASSERT_EQ(out.datagrams.size(), 4u) << cut;
        EXPECT_EQ(out.datagrams[0], (Bytes{1, 2, 3}));
        EXPECT_EQ(out.datagrams[1], Bytes{});
        EXPECT_EQ(out.datagrams[2], seq(300, 7));
        EXPECT_EQ(out.datagrams[3], seq(65507));
        // A clean end between frames is a plain end of stream.
        EXPECT_EQ(out.err.text(), "read err on 127.0.0.1:1111 from 127.0.0.2:2222: EOF");
        EXPECT_TRUE(base::is(out.err, base::ErrEOF()));
    }
}

TEST(Framing, EndsInsideAFrame) {
    struct Case {
        Bytes wire;
    } cases[] = {{{5}}, {{5, 0, 1, 2}}, {{3, 0, 1, 2, 3, 2}}};
    for (const auto& c : cases) {
        MemoryStream s({c.wire});
        auto out = read_all(s);
        if (c.wire.size() == 6) {
            // A whole frame before the cut is still delivered.
            ASSERT_EQ(out.datagrams.size(), 1u);
            out.datagrams.clear();
        }
        EXPECT_TRUE(out.datagrams.empty());
        EXPECT_EQ(out.err.text(), "read err on 127.0.0.1:1111 from 127.0.0.2:2222: unexpected EOF");
        EXPECT_TRUE(base::is(out.err, base::ErrUnexpectedEOF()));
    }
}

TEST(Framing, StreamErrorIsWrapped) {
    base::Error reset = base::Error::make("connection reset by peer");
    MemoryStream s({{2, 0, 9}}, reset);
    auto out = read_all(s);
    EXPECT_EQ(out.err.text(), "read err on 127.0.0.1:1111 from 127.0.0.2:2222: connection reset by peer");
    EXPECT_TRUE(base::is(out.err, reset));
}

TEST(Framing, OversizedFrameIsDroppedAndTheStreamStaysInStep) {
    // 65508 announced with a 65507-byte buffer; the frame after it must still
    // be read whole.
    Bytes big = seq(65508);
    Bytes wire = cat({{0xE4, 0xFF}, big, {3, 0, 9, 8, 7}});
    // Nothing is handed out for the dropped frame, whether the frame to skip
    // comes in one piece or spread over reads.
    for (size_t cut : {size_t{3}, size_t{4096}, wire.size()}) {
        SCOPED_TRACE(cut);
        std::vector<Bytes> chunks;
        for (size_t i = 0; i < wire.size(); i += cut)
            chunks.emplace_back(wire.begin() + i, wire.begin() + std::min(wire.size(), i + cut));
        MemoryStream s(chunks);
        testing::internal::CaptureStdout();
        auto out = read_all(s);
        std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(out.datagrams.size(), 1u);
        EXPECT_EQ(out.datagrams[0], (Bytes{9, 8, 7}));
        EXPECT_EQ(printed, "Recovered panic: frame length 65508 exceeds datagram buffer capacity 65507\n");
        EXPECT_TRUE(base::is(out.err, base::ErrEOF()));
    }
    // A stream that ends inside the frame being skipped ends inside a frame.
    MemoryStream cut_short({Bytes(wire.begin(), wire.begin() + 1000)});
    testing::internal::CaptureStdout();
    auto out = read_all(cut_short);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.datagrams.empty());
    EXPECT_TRUE(base::is(out.err, base::ErrUnexpectedEOF())) << out.err.text();
}

// Everything waiting on the socket comes out of one receive as the frames
// of one write, in arrival order, with the peer taken from the last datagram.
TEST(Framing, UdpBatchIsTheFramesOfEveryWaitingDatagram) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;  // datagrams, in sending order
        size_t batch;               // most datagrams per receive
        size_t capacity;
    } cases[] = {
        {"one datagram", {1200}, 64, hop::kMaxUdpLen},
        {"mixed sizes with an empty one and the largest", {3, 0, 1200, 65507, 300}, 64, hop::kMaxUdpLen},
        {"more than one batch", {10, 20, 30, 40, 50}, 2, hop::kMaxUdpLen},
        {"datagrams longer than the capacity are cut", {5, 100, 9}, 64, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = base::block_on([&]() -> asio::awaitable<std::string> {
            auto ex = base::executor();
            auto lo = asio::ip::make_address("127.0.0.1");
            asio::ip::udp::socket rx(ex, asio::ip::udp::endpoint(lo, 0));
            asio::ip::udp::socket a(ex, asio::ip::udp::endpoint(lo, 0));
            asio::ip::udp::socket b(ex, asio::ip::udp::endpoint(lo, 0));
            Bytes expected;
            for (size_t i = 0; i < c.sizes.size(); i++) {
                Bytes d = seq(c.sizes[i], static_cast<uint8_t>(i * 7));
                // Alternate senders, so only the newest source is right.
                co_await (i % 2 ? b : a).async_send_to(asio::buffer(d), rx.local_endpoint(), asio::use_awaitable);
                d.resize(std::min(d.size(), c.capacity));
                Bytes f = hop::frame_datagram(d);
                expected.insert(expected.end(), f.begin(), f.end());
            }
            hop::UdpBatchReader reader(c.batch, c.capacity);
            Bytes got;
            size_t count = 0;
            asio::ip::udp::endpoint last;
            while (count < c.sizes.size()) {
                if (base::Error err = co_await reader.receive(rx)) co_return err.text();
                if (reader.count() == 0 || reader.count() > c.batch) co_return "bad batch size";
                got.insert(got.end(), reader.frames().begin(), reader.frames().end());
                count += reader.count();
                last = reader.last_source();
            }
            if (count != c.sizes.size()) co_return "more datagrams than were sent";
            if (got != expected) co_return "frames differ";
            if (last != ((c.sizes.size() - 1) % 2 ? b : a).local_endpoint()) co_return "wrong source";
            co_return "ok";
        }());
        EXPECT_EQ(result, "ok");
    }
}

TEST(Framing, UdpBatchReceiveErrorIsWrapped) {
    auto text = base::block_on([]() -> asio::awaitable<std::string> {
        asio::ip::udp::socket rx(base::executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        hop::UdpBatchReader reader;
        rx.close();
        base::Error err = co_await reader.receive(rx);
        if (reader.count() != 0 || !reader.frames().empty()) co_return "a failed receive left frames";
        co_return err.text();
    }());
    EXPECT_EQ(text.rfind("read err on ", 0), 0u) << text;
}

// The queue between the stream readers and the UDP writer: order, its
// bound, waking both sides, and owning its copies.
TEST(Framing, DatagramQueueKeepsOrderAndItsBound) {
    auto result = base::block_on([]() -> asio::awaitable<std::string> {
        auto ex = base::executor();
        hop::DatagramQueue q(ex, 4);
        Bytes big = seq(hop::DatagramQueue::kSlot + 1, 3);
        Bytes source = {1, 2, 3};
        q.push(source);
        q.push(Bytes{});
        q.push(big);
        q.push(seq(1200));
        source[0] = 99;  // the queue holds its own copy
        if (!q.full()) co_return "not full at its capacity";
        if (q.at(0).size() != 3 || q.at(0)[0] != 1) co_return "first datagram changed";
        if (!q.at(1).empty()) co_return "empty datagram grew";
        if (!std::equal(big.begin(), big.end(), q.at(2).begin()) || q.at(2).size() != big.size())
            co_return "large datagram differs";

        // A reader waiting for room goes on once the writer takes one.
        bool pushed = false;
        base::spawn([](hop::DatagramQueue* queue, bool* done) -> asio::awaitable<void> {
            co_await queue->wait_not_full();
            queue->push(Bytes{7});
            *done = true;
        }(&q, &pushed));
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        if (pushed) co_return "pushed into a full queue";
        q.pop(2);
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        if (!pushed) co_return "the waiting reader was not woken";
        if (q.size() != 3 || q.at(0).size() != big.size() || q.at(2).size() != 1 || q.at(2)[0] != 7)
            co_return "wrong order after wrapping round";

        // The writer waiting for a datagram is woken by the next push.
        q.pop(3);
        bool woke = false;
        base::spawn([](hop::DatagramQueue* queue, bool* done) -> asio::awaitable<void> {
            co_await queue->wait_not_empty();
            *done = queue->size() == 1;
        }(&q, &woke));
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        if (woke) co_return "woke on an empty queue";
        q.push(Bytes{5});
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        co_return woke ? "ok" : "the waiting writer was not woken";
    }());
    EXPECT_EQ(result, "ok");
}

// A stream that returns the same bytes again and again, and allocates nothing.
class RepeatStream : public base::Stream {
public:
    explicit RepeatStream(const Bytes& wire) : wire_(wire) {}
    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override {
        size_t n = std::min(buf.size(), wire_.size() - pos_);
        std::memcpy(buf.data(), wire_.data() + pos_, n);
        pos_ = (pos_ + n) % wire_.size();
        co_return n;
    }
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override { co_return buf.size(); }
    base::Error close() override { return base::Error(); }
    base::NetAddr local_addr() const override { return {}; }
    base::NetAddr remote_addr() const override { return {}; }
    void set_read_deadline(base::Deadline) override {}
    void set_write_deadline(base::Deadline) override {}
    asio::any_io_executor executor() const override { return base::executor(); }

private:
    const Bytes& wire_;
    size_t pos_ = 0;
};

// A steady flow of ordinary datagrams through the relay's stream reader and
// queue allocates nothing once the first ones have passed.
TEST(Framing, SteadyFlowAllocatesNothing) {
    Bytes wire;
    for (int i = 0; i < 61; i++) {  // a length that does not divide the reads
        Bytes f = hop::frame_datagram(seq(1200 + static_cast<size_t>(i % 5), static_cast<uint8_t>(i)));
        wire.insert(wire.end(), f.begin(), f.end());
    }
    struct Outcome {
        uint64_t allocations = 0, datagrams = 0;
        bool intact = true;
    };
    auto out = base::block_on([&]() -> asio::awaitable<Outcome> {
        Outcome o;
        RepeatStream s(wire);
        hop::DatagramQueue q(base::executor(), 2048);
        hop::FrameReader reader;
        uint64_t before = 0;
        for (int round = 0; round < 2000; round++) {
            if (round == 200) {
                before = testsupport::allocations();
                o.datagrams = 0;
            }
            if (base::Error err = reader.took(co_await s.read(reader.room()), s)) break;
            while (auto d = reader.next()) {
                q.push(*d);
                o.datagrams++;
            }
            for (size_t i = 0; i < q.size(); i++)
                if (q.at(i).size() < 1200 || q.at(i).size() > 1204) o.intact = false;
            q.pop(q.size());
        }
        o.allocations = testsupport::allocations() - before;
        co_return o;
    }());
    EXPECT_TRUE(out.intact);
    EXPECT_GT(out.datagrams, 10000u);
    EXPECT_EQ(out.allocations, 0u) << "over " << out.datagrams << " datagrams";
}

// Queued datagrams reach the peer as the same datagrams in the same order,
// whether they go out one by one or as a run of equal sizes in one
// segmented send.
TEST(Framing, UdpBatchWriterKeepsEveryDatagramWhole) {
    const std::vector<size_t> sizes = {1200, 1200, 1200, 1200, 1200, 700,   1200, 1200, 1200,
                                       0,    5,    3000, 3000, 3000, 65507, 1200, 1199};
    auto result = base::block_on([&]() -> asio::awaitable<std::string> {
        auto ex = base::executor();
        auto lo = asio::ip::make_address("127.0.0.1");
        asio::ip::udp::socket rx(ex, asio::ip::udp::endpoint(lo, 0));
        rx.set_option(asio::socket_base::receive_buffer_size(1 << 20));
        asio::ip::udp::socket tx(ex, asio::ip::udp::endpoint(lo, 0));
        hop::DatagramQueue q(ex, 64);
        std::vector<Bytes> sent;
        for (size_t i = 0; i < sizes.size(); i++) {
            sent.push_back(seq(sizes[i], static_cast<uint8_t>(i * 13)));
            q.push(sent.back());
        }
        hop::UdpBatchWriter writer;
        for (int tries = 0; q.size() > 0 && tries < 100; tries++) {
            int e = writer.send(tx.native_handle(), q, rx.local_endpoint());
            if (e != 0) co_return "send failed: " + std::string(std::strerror(e));
        }
        if (q.size() != 0) co_return "datagrams left in the queue";
        Bytes buf(hop::kMaxUdpLen + 1);
        for (size_t i = 0; i < sent.size(); i++) {
            asio::ip::udp::endpoint from;
            size_t n = co_await rx.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            if (from != tx.local_endpoint()) co_return "wrong source";
            if (Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)) != sent[i])
                co_return "datagram " + std::to_string(i) + " arrived as " + std::to_string(n) + " bytes";
        }
        if (rx.available() != 0) co_return "more datagrams than were sent";
        co_return "ok";
    }());
    EXPECT_EQ(result, "ok");
}

// A send the destination refuses is reported for the datagram at the front
// alone, even when it was part of a run; the others stay queued.
TEST(Framing, UdpBatchWriterReportsARefusedSendForOneDatagram) {
    auto result = base::block_on([]() -> asio::awaitable<std::string> {
        auto ex = base::executor();
        asio::ip::udp::socket tx(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        hop::DatagramQueue q(ex, 8);
        for (int i = 0; i < 3; i++) q.push(seq(1200));
        hop::UdpBatchWriter writer;
        // The broadcast address of 127/8: this socket may not broadcast.
        asio::ip::udp::endpoint broadcast(asio::ip::make_address("127.255.255.255"), 9);
        int e = writer.send(tx.native_handle(), q, broadcast);
        if (e != EACCES) co_return "got " + std::string(std::strerror(e));
        if (q.size() != 3) co_return "the queue lost datagrams";
        if (!writer.segmenting()) co_return "a refused destination turned segmenting off";
        co_return "ok";
    }());
    EXPECT_EQ(result, "ok");
}
