// The queue from the stream readers to the UDP writer of the hop relay.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace hop {

// A fixed number of entries, each holding its own copy of a datagram. The
// buffers are kept for reuse, so a steady flow of ordinary datagrams
// allocates nothing; a datagram larger than `kSlot` gets a buffer of its
// own, freed after use. For tasks on one executor thread.
class DatagramQueue {
public:
    static constexpr size_t kSlot = 2048;

    explicit DatagramQueue(asio::any_io_executor ex, size_t capacity);

    size_t size() const { return count_; }
    bool full() const { return count_ == ring_.size(); }
    // The i-th oldest datagram, i < size().
    std::span<const uint8_t> at(size_t i) const {
        const Entry& e = ring_[(head_ + i) % ring_.size()];
        return {e.slot.data.get(), e.len};
    }
    // Copies the datagram in; the queue must not be full.
    void push(std::span<const uint8_t> datagram);
    // Drops the n oldest datagrams and lets waiting writers on.
    void pop(size_t n);

    // Complete when a datagram is queued (at once if one is), or when the
    // queue has room.
    asio::awaitable<void> wait_not_empty();
    asio::awaitable<void> wait_not_full();

private:
    struct Slot {
        std::unique_ptr<uint8_t[]> data;
        size_t cap = 0;
    };
    struct Entry {
        Slot slot;
        size_t len = 0;
    };
    std::vector<Entry> ring_;
    size_t head_ = 0, count_ = 0;
    std::vector<Slot> spare_;  // small slots ready for reuse
    asio::steady_timer readable_, writable_;
    bool reader_waits_ = false;
    size_t writers_waiting_ = 0;
};

}  // namespace hop
