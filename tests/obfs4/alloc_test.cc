// Steady-state frames must not allocate: a long write or read costs the same
// number of heap allocations as a short one. Counted with a replaced global
// operator new (testsupport's allocation count), so this lives in a binary of
// its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/runtime.h"
#include "obfs4/stream.h"
#include "obfs4/test_server.h"
#include "support/allocation_count.h"

namespace {

// Both ends derive their keys from this one fixed pattern, so frames sealed in the read test open
// in the stream. Bytes run 2, 7, 12 and wrap modulo 256.
obfs4::KeyMaterialBoth test_okm() {
    obfs4::KeyMaterialBoth k;
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 5 + 2);
    return k;
}

// Swallows writes; serves reads from a prepared buffer. Neither allocates.
class Sink : public base::Stream {
public:
    std::vector<uint8_t> wire;
    size_t pos = 0;
    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override {
        // End of stream comes only once the prepared bytes are used up, so with an empty wire the
        // very first read gets it.
        if (pos == wire.size()) co_return base::ErrEOF();
        size_t n = std::min(buf.size(), wire.size() - pos);
        std::memcpy(buf.data(), wire.data() + pos, n);
        pos += n;
        co_return n;
    }
    // Reports the whole buffer as written and keeps none of it; storing the bytes would grow a
    // vector and add to the count.
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override { co_return buf.size(); }
    base::Error close() override { return {}; }
    base::NetAddr local_addr() const override { return {}; }
    base::NetAddr remote_addr() const override { return {}; }
    void set_read_deadline(base::Deadline) override {}
    void set_write_deadline(base::Deadline) override {}
    asio::any_io_executor executor() const override { return base::executor(); }
};

// Both counts are taken inside the coroutine, so the frame of this lambda is left out while
// whatever the stream's own write allocates is included.
uint64_t allocs_for_write(obfs4::Obfs4Stream& s, const std::vector<uint8_t>& data) {
    return base::block_on([&]() -> asio::awaitable<uint64_t> {
        uint64_t before = testsupport::allocations();
        auto w = co_await s.write(data);
        uint64_t after = testsupport::allocations();
        EXPECT_TRUE(w.ok());
        co_return after - before;
    }());
}

uint64_t allocs_for_read(obfs4::Obfs4Stream& s, size_t total) {
    return base::block_on([&]() -> asio::awaitable<uint64_t> {
        // Allocated before the first count, so the buffer does not show up in the result.
        std::vector<uint8_t> buf(16384);
        uint64_t before = testsupport::allocations();
        size_t got = 0;
        while (got < total) {
            // Capped at what is still missing, so got ends exactly on total and the next call
            // carries on at the following payload byte.
            auto r = co_await s.read(std::span<uint8_t>(buf).first(std::min(buf.size(), total - got)));
            // An early error or end of stream leaves got short, which the check after the loop
            // reports.
            if (!r.ok()) break;
            got += r.value();
        }
        uint64_t after = testsupport::allocations();
        EXPECT_EQ(got, total);
        co_return after - before;
    }());
}

TEST(Allocations, WritesDoNotAllocatePerFrame) {
    auto sink = std::make_shared<Sink>();
    obfs4::Obfs4Stream s(sink, test_okm(), {}, obfs4::IatMode::kNone);
    std::vector<uint8_t> small(64 * 1024, 1), large(8 * 1024 * 1024, 2);
    allocs_for_write(s, small);  // warm-up: coroutine frame caches
    uint64_t a = allocs_for_write(s, small);
    uint64_t b = allocs_for_write(s, large);  // ~5900 frames
    // The large write has about 5800 more frames than the small one, so even one allocation per
    // frame would far exceed the slack of 2.
    EXPECT_LE(b, a + 2) << "64 KiB: " << a << " allocations, 8 MiB: " << b;
}

TEST(Allocations, ReadsDoNotAllocatePerFrame) {
    auto sink = std::make_shared<Sink>();
    obfs4::FrameEncoder enc(obfs4test::server_send_key(test_okm()));
    std::vector<uint8_t> chunk(obfs4::kMaxPacketPayloadLength, 7);
    size_t frames = 6000;
    // The whole wire is built before any counting starts, so its growth is not measured.
    for (size_t i = 0; i < frames; i++) obfs4test::append_frame(enc, sink->wire, obfs4::kPacketTypePayload, chunk);
    obfs4::Obfs4Stream s(sink, test_okm(), {}, obfs4::IatMode::kNone);
    // Warm-up. The three reads share one stream and take 10 + 40 + 5950 = 6000 payloads, exactly
    // what the wire holds.
    allocs_for_read(s, 10 * chunk.size());
    uint64_t a = allocs_for_read(s, 40 * chunk.size());
    uint64_t b = allocs_for_read(s, (frames - 50) * chunk.size());
    EXPECT_LE(b, a + 2) << "40 frames: " << a << " allocations, 5950 frames: " << b;
}

}  // namespace
