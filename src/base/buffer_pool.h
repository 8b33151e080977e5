// A pool of reusable buffers shared by every connection, so that a buffer
// is paid for once and not per connection or per chunk.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/runtime.h"

namespace base {

// A pool of reusable buffers, safe for concurrent use. A lease gives its
// buffer back when it ends, on every path. At most `max_idle` buffers wait in
// the pool; more are freed, so a burst does not pin its memory for good.
//
// Each I/O thread keeps its own shelf of idle buffers, which only that thread
// touches: a frame's lease takes no lock. A buffer goes back to the shelf of
// the thread that gives it back, wherever it came from, so a lease that ends
// on another thread is still given back to one owner only. Other threads
// (main, tests) share one shelf under a lock.
template <typename Buf>
class BufferPool {
public:
    using Make = std::unique_ptr<Buf> (*)();
    using Reset = void (*)(Buf&);

    BufferPool(Make make, Reset reset, size_t max_idle) : make_(make), reset_(reset), max_idle_(max_idle) {}

    class Lease {
    public:
        Lease(BufferPool* pool, std::unique_ptr<Buf> buf) : pool_(pool), buf_(std::move(buf)) {}
        Lease(Lease&& o) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease() {
            if (buf_) pool_->put(std::move(buf_));
        }
        Buf& operator*() { return *buf_; }
        Buf* operator->() { return buf_.get(); }

    private:
        BufferPool* pool_;
        std::unique_ptr<Buf> buf_;
    };

    Lease get() {
        const size_t t = this_io_thread();
        if (t < kMaxIoThreads) {
            auto& idle = shelves_[t].idle;
            if (!idle.empty()) {
                auto b = std::move(idle.back());
                idle.pop_back();
                return Lease(this, std::move(b));
            }
        } else {
            std::lock_guard lk(mu_);
            if (!shared_.empty()) {
                auto b = std::move(shared_.back());
                shared_.pop_back();
                return Lease(this, std::move(b));
            }
        }
        made_.fetch_add(1, std::memory_order_relaxed);
        return Lease(this, make_());
    }

    // How many buffers the pool has ever made.
    uint64_t made() const { return made_.load(std::memory_order_relaxed); }

private:
    void put(std::unique_ptr<Buf> b) {
        reset_(*b);
        const size_t t = this_io_thread();
        if (t < kMaxIoThreads) {
            auto& idle = shelves_[t].idle;
            // Each thread keeps its share of max_idle, so that all the
            // shelves together pin no more than one pool did.
            const size_t n = io_threads();
            if (idle.size() < std::max<size_t>(1, (max_idle_ + n - 1) / n)) idle.push_back(std::move(b));
            return;
        }
        std::lock_guard lk(mu_);
        if (shared_.size() < max_idle_) shared_.push_back(std::move(b));
    }

    // A cache line each, so that two threads' shelves never share one.
    struct alignas(64) Shelf {
        std::vector<std::unique_ptr<Buf>> idle;
    };

    Make make_;
    Reset reset_;
    size_t max_idle_;
    std::array<Shelf, kMaxIoThreads> shelves_;
    std::atomic<uint64_t> made_{0};
    std::mutex mu_;
    std::vector<std::unique_ptr<Buf>> shared_;
};

}  // namespace base
