// What every fuzz target shares: a reader over the fuzzer's bytes that never
// runs past them, a way to cut bytes into the chunks a stream hands out, and
// a runner that takes a coroutine to its end on a private io_context, so the
// targets need no background thread and a parser that waits for input a
// memory stream never brings shows as an abort instead of a hang.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <vector>

namespace fuzz {

// Takes values off the front of the input; past its end every value is zero
// and every run of bytes empty, so a target never needs a length check.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data, size) {}

    bool empty() const { return pos_ >= data_.size(); }
    size_t left() const { return data_.size() - pos_; }

    uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | uint32_t(u16()) << 16); }

    // At most n bytes.
    std::span<const uint8_t> take(size_t n) {
        n = std::min(n, left());
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    std::span<const uint8_t> rest() { return take(left()); }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// `bytes` in chunks whose sizes cycle through `sizes` (each 1 to 256; an
// empty list gives one chunk), as a peer's writes might arrive.
inline std::vector<std::vector<uint8_t>> chunked(std::span<const uint8_t> bytes, std::span<const uint8_t> sizes) {
    std::vector<std::vector<uint8_t>> out;
    if (sizes.empty()) {
        out.emplace_back(bytes.begin(), bytes.end());
        return out;
    }
    size_t i = 0;
    while (!bytes.empty()) {
        size_t n = std::min<size_t>(bytes.size(), size_t{sizes[i++ % sizes.size()]} + 1);
        out.emplace_back(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
        bytes = bytes.subspan(n);
    }
    return out;
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// Stops the run on a broken invariant, with the condition as its message.
#define FUZZ_CHECK(cond)                  \
    do {                                  \
        if (!(cond)) ::fuzz::fail(#cond); \
    } while (0)

// Runs `aw` on a fresh io_context until it finishes and returns its value.
template <typename T>
T run(asio::awaitable<T> aw) {
    asio::io_context ctx;
    std::optional<T> out;
    std::exception_ptr ep;
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
        ep = e;
        if (!e) out.emplace(std::move(v));
    });
    ctx.run();
    if (ep) std::rethrow_exception(ep);
    if (!out) fail("coroutine never finished: it waits for something the input cannot bring");
    return std::move(*out);
}

}  // namespace fuzz
