/*
 * Holds datagrams in a ring of fixed size between writers and a reader. Two timers set to the end
 * of time act as wake-up signals: cancelling one resumes the coroutines waiting on it. Nothing
 * here locks, so calls must not overlap across threads.
 */
#include "hop/datagram_queue.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace hop {

DatagramQueue::DatagramQueue(asio::any_io_executor ex, size_t capacity)
    : ring_(std::max<size_t>(1, capacity)),
      readable_(ex, asio::steady_timer::time_point::max()),
      writable_(ex, asio::steady_timer::time_point::max()) {
    spare_.reserve(ring_.size());
}

// The caller must make sure there is room: in a full ring the index comes back to head_ and the
// oldest entry is overwritten. With size 4, head_ 3 and count_ 2, the datagram goes to slot 1.
void DatagramQueue::push(std::span<const uint8_t> datagram) {
    Entry& e = ring_[(head_ + count_) % ring_.size()];
    if (datagram.size() <= kSlot) {
        if (e.slot.cap != kSlot) {
            if (!spare_.empty()) {
                e.slot = std::move(spare_.back());
                spare_.pop_back();
            } else {
                e.slot = {std::unique_ptr<uint8_t[]>(new uint8_t[kSlot]), kSlot};
            }
        }
    } else {
        e.slot = {std::unique_ptr<uint8_t[]>(new uint8_t[datagram.size()]), datagram.size()};
    }
    if (!datagram.empty()) std::memcpy(e.slot.data.get(), datagram.data(), datagram.size());
    e.len = datagram.size();
    count_++;
    if (reader_waits_) readable_.cancel();
}

void DatagramQueue::pop(size_t n) {
    n = std::min(n, count_);
    for (size_t i = 0; i < n; i++) {
        Entry& e = ring_[head_];
        // Small buffers go back for the next datagram; a large one is freed,
        // so a burst of them pins no memory.
        if (e.slot.cap == kSlot) spare_.push_back(std::move(e.slot));
        e.slot = {};
        head_ = (head_ + 1) % ring_.size();
    }
    count_ -= n;
    // Cancelling wakes all waiting writers, even for one freed slot.
    if (n > 0 && writers_waiting_ > 0) writable_.cancel();
}

asio::awaitable<void> DatagramQueue::wait_not_empty() {
    // as_tuple delivers the cancellation as a value instead of an exception, and the loop tests
    // the count again.
    while (count_ == 0) {
        reader_waits_ = true;
        co_await readable_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        reader_waits_ = false;
    }
}

asio::awaitable<void> DatagramQueue::wait_not_full() {
    // Another writer may have taken the slot first, so a woken one checks again.
    while (full()) {
        writers_waiting_++;
        co_await writable_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        writers_waiting_--;
    }
}

}  // namespace hop
