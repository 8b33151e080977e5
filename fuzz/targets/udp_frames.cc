// Datagram frames as an obfs4 stream delivers them in hopping mode: two
// length bytes, then the datagram, frame after frame, cut by the carrier at
// any point. The reader must hand out exactly the frames the bytes hold,
// skip the ones too big for its buffer without losing step, and end with
// EOF between frames or "unexpected EOF" inside one.
#include <cstdio>
#include <memory>

#include "hop/datagram_frames.h"
#include "drive.h"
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
    std::vector<std::optional<std::vector<uint8_t>>> frames;
    base::Error end;
};

asio::awaitable<Read> readAll(std::shared_ptr<testsupport::MemoryStream> s, size_t capacity) {
    Read r;
    std::vector<uint8_t> datagram(capacity);
    std::array<uint8_t, 2> length;
    // Each round takes at least two bytes, so the input bounds the rounds.
    for (;;) {
        auto got = co_await hop::ReadTCPFrameUDP(*s, datagram, length);
        if (!got.ok()) {
            r.end = got.error();
            co_return r;
        }
        r.frames.push_back(std::move(got.value()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader reports skipped frames on standard output; nobody reads it here.
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    fuzz::Input in(data, size);
    // Hopping mode reads into a buffer of MaxUDPLen; smaller ones reach the
    // skipping path with short inputs.
    const size_t capacity = in.u16() % hop::MaxUDPLen + 1;
    auto sizes = in.take(in.u8() % 8);
    auto bytes = in.rest();

    auto s = std::make_shared<testsupport::MemoryStream>(fuzz::chunked(bytes, sizes));
    auto r = fuzz::run(readAll(s, capacity));
    auto want = layout(bytes);

    size_t whole = 0;
    for (const auto& f : want) whole += f.whole;
    FUZZ_CHECK(r.frames.size() == whole);
    for (size_t i = 0; i < whole; i++) {
        if (want[i].length > capacity) {
            FUZZ_CHECK(!r.frames[i].has_value());
        } else {
            FUZZ_CHECK(r.frames[i].has_value());
            FUZZ_CHECK(std::equal(r.frames[i]->begin(), r.frames[i]->end(), want[i].datagram.begin(),
                                  want[i].datagram.end()));
        }
    }
    const bool cleanEnd = want.empty() || want.back().whole;
    FUZZ_CHECK(base::Is(r.end, cleanEnd ? base::ErrEOF() : base::ErrUnexpectedEOF()));
    return 0;
}
