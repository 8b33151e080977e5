// A Stream over fixed bytes, for feeding parsers in tests: reads return the
// scripted chunks one by one, then the end of the stream (or a chosen error);
// writes are collected.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "base/runtime.h"
#include "base/stream.h"

namespace testsupport {

// Reads and writes finish without waiting, so the deadlines have nothing to cut short and are
// ignored.
class MemoryStream : public base::Stream {
public:
    explicit MemoryStream(std::vector<std::vector<uint8_t>> chunks, base::Error end = base::ErrEOF())
        : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}

    // A read never joins two chunks, so a test decides where the parser sees its input split:
    // chunks of 5 and 3 octets read with a 4-octet buffer give 4, 1 and 3. Empty chunks, scripted
    // or used up, are skipped first. Once the script is used up, every further read returns the
    // same end error.
    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override {
        while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
        if (chunks_.empty()) co_return end_;
        auto& front = chunks_.front();
        size_t n = std::min(buf.size(), front.size());
        std::memcpy(buf.data(), front.data(), n);
        front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(n));
        co_return n;
    }
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override {
        written.insert(written.end(), buf.begin(), buf.end());
        co_return buf.size();
    }
    // Only records the call; reads and writes behave the same afterwards.
    base::Error close() override {
        closed = true;
        return base::Error();
    }
    base::NetAddr local_addr() const override { return {"tcp", asio::ip::make_address("127.0.0.1"), 1111}; }
    base::NetAddr remote_addr() const override { return {"tcp", asio::ip::make_address("127.0.0.2"), 2222}; }
    void set_read_deadline(base::Deadline) override {}
    void set_write_deadline(base::Deadline) override {}
    asio::any_io_executor executor() const override { return base::executor(); }

    std::vector<uint8_t> written;
    bool closed = false;

private:
    // The front chunk shrinks as it is read, so this holds just what is still to come.
    std::deque<std::vector<uint8_t>> chunks_;
    base::Error end_;
};

}  // namespace testsupport
