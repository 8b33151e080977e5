// Datagram frames as an obfs4 stream delivers them in hopping mode: two
// length bytes, then the datagram, frame after frame, cut by the carrier at
// any point. The reader must hand out exactly the frames the bytes hold,
// skip the ones too big for its buffer without losing step, and end with
// EOF between frames or "unexpected EOF" inside one.
#include <cstdio>
#include <memory>

#include "drive.h"
#include "hop/datagram_frames.h"
#include "support/memory_stream.h"

namespace {

struct Frame {
    size_t length;
    std::span<const uint8_t> datagram;  // empty when the stream ends inside the frame
    bool whole;
};

// The frames as the bytes lay them out.
std::vector<Frame> layout(std::span<const uint8_t> bytes) {
    std::vector<Frame> out;
    while (bytes.size() >= 2) {
        size_t len = size_t{bytes[0]} | size_t{bytes[1]} << 8;
        bytes = bytes.subspan(2);
        if (bytes.size() < len) {
            out.push_back({len, {}, false});
            return out;
        }
        out.push_back({len, bytes.first(len), true});
        bytes = bytes.subspan(len);
    }
    if (bytes.size() == 1) out.push_back({0, {}, false});
    return out;
}

struct Read {
    std::vector<std::vector<uint8_t>> datagrams;
    base::Error end;
};

asio::awaitable<Read> read_all(std::shared_ptr<testsupport::MemoryStream> s, size_t capacity) {
    Read r;
    hop::FrameReader frames(capacity);
    // Every read takes at least one byte until the end, so the input bounds
    // the rounds.
    for (;;) {
        if (base::Error err = frames.took(co_await s->read(frames.room()), *s)) {
            r.end = err;
            co_return r;
        }
        while (auto d = frames.next()) r.datagrams.emplace_back(d->begin(), d->end());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader reports skipped frames on standard output; nobody reads it here.
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    fuzz::Input in(data, size);
    // Hopping mode reads into a buffer of kMaxUdpLen; smaller ones reach the
    // skipping path with short inputs.
    const size_t capacity = in.u16() % hop::kMaxUdpLen + 1;
    auto sizes = in.take(in.u8() % 8);
    auto bytes = in.rest();

    auto s = std::make_shared<testsupport::MemoryStream>(fuzz::chunked(bytes, sizes));
    auto r = fuzz::run(read_all(s, capacity));
    auto want = layout(bytes);

    // Frames too long for the capacity are read past without a trace.
    std::vector<std::span<const uint8_t>> kept;
    for (const auto& f : want)
        if (f.whole && f.length <= capacity) kept.push_back(f.datagram);
    FUZZ_CHECK(r.datagrams.size() == kept.size());
    for (size_t i = 0; i < kept.size(); i++)
        FUZZ_CHECK(std::equal(r.datagrams[i].begin(), r.datagrams[i].end(), kept[i].begin(), kept[i].end()));
    const bool clean_end = want.empty() || want.back().whole;
    FUZZ_CHECK(base::is(r.end, clean_end ? base::ErrEOF() : base::ErrUnexpectedEOF()));
    return 0;
}
