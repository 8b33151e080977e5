// Our KCP client's side of the exchange in far_end.h: one session that
// sends the header and its index's up pattern while it reads the down
// pattern and the far end's end mark. For the tests against kcp-go's server
// and against our own listener.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "far_end.h"
#include "kcp/session.h"

namespace kcptest {

struct Outcome {
    std::string error;
    std::string down_digest;
    uint32_t conv = 0;
    double seconds = 0;
};

// One session: sends the header and `size` bytes of the index's up pattern
// in writes of assorted sizes while it reads `size` bytes back and the far
// end's mark that the upload is complete. `on_down`
// sees the running count of bytes read.
inline asio::awaitable<Outcome> transfer(std::string address, uint64_t index, uint64_t size,
                                         std::chrono::steady_clock::duration limit,
                                         std::function<void(uint64_t)> on_down = {}) {
    using namespace asio::experimental::awaitable_operators;
    Outcome out;
    auto t0 = std::chrono::steady_clock::now();
    auto dialed = co_await kcp::dial_session(address);
    if (!dialed.ok()) {
        out.error = "dial: " + dialed.error().text();
        co_return out;
    }
    auto s = dialed.value();
    out.conv = s->conv();
    s->set_deadline(t0 + limit);

    auto writer = [&]() -> asio::awaitable<std::string> {
        uint8_t hdr[16];
        for (int i = 0; i < 8; i++) {
            hdr[i] = static_cast<uint8_t>(index >> (8 * i));
            hdr[8 + i] = static_cast<uint8_t>(size >> (8 * i));
        }
        auto w = co_await s->write(hdr);
        if (!w.ok()) co_return "write header: " + w.error().text();
        Pattern p(kcptest::up_seed(index));
        // Sizes around the segment size, tiny ones and large ones.
        const size_t sizes[] = {65536, 1, 1376, 1377, 4000, 300, 32768, 2752};
        std::vector<uint8_t> buf(65536);
        uint64_t left = size;
        for (size_t i = 0; left > 0; i++) {
            size_t k = std::min<uint64_t>(left, sizes[i % std::size(sizes)]);
            p.fill(buf.data(), k);
            auto r = co_await s->write(std::span<const uint8_t>(buf.data(), k));
            if (!r.ok()) co_return "write at " + std::to_string(size - left) + ": " + r.error().text();
            left -= k;
        }
        co_return "";
    };
    auto reader = [&]() -> asio::awaitable<std::string> {
        kcptest::Sha256 h;
        std::vector<uint8_t> buf(8192);
        uint64_t got = 0;
        while (got < size) {
            auto r = co_await s->read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), size - got)));
            if (!r.ok()) co_return "read at " + std::to_string(got) + ": " + r.error().text();
            h.add(buf.data(), r.value());
            got += r.value();
            if (on_down) on_down(got);
        }
        out.down_digest = h.hex();
        // Closing before the far end has everything would drop what still
        // waits for its acks.
        uint8_t done = 0;
        auto r = co_await s->read(std::span<uint8_t>(&done, 1));
        if (!r.ok()) co_return "read end mark: " + r.error().text();
        if (done != 'K') co_return "bad end mark";
        co_return "";
    };
    auto [werr, rerr] = co_await (writer() && reader());
    out.error = werr + (werr.empty() || rerr.empty() ? "" : "; ") + rerr;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s->close();
    co_return out;
}

}  // namespace kcptest
