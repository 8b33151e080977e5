// Datagram-sized buffers for the KCP sessions of one I/O thread. A bulk
// transfer moves thousands of datagrams a second; taking each buffer from a
// free list instead of the heap keeps steady traffic free of allocations,
// and a list per thread keeps it free of locks: a session lives on one
// thread, so its buffers are taken and given back there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace kcp {

class BufferPool;

// One 1500-byte block, returned to its pool when the handle goes away.
class Buffer {
public:
    static constexpr size_t kSize = 1500;

    Buffer() = default;
    Buffer(Buffer&& o) noexcept : pool_(o.pool_), p_(std::exchange(o.p_, nullptr)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            reset();
            pool_ = o.pool_;
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { reset(); }

    explicit operator bool() const { return p_ != nullptr; }
    uint8_t* data() { return p_; }
    const uint8_t* data() const { return p_; }
    std::span<uint8_t> span() { return {p_, kSize}; }
    void reset();

private:
    friend class BufferPool;
    Buffer(BufferPool* pool, uint8_t* p) : pool_(pool), p_(p) {}
    BufferPool* pool_ = nullptr;
    uint8_t* p_ = nullptr;
};

class BufferPool {
public:
    // The calling thread's pool. It is never destroyed, so buffers may
    // outlive their thread and any static destructor order.
    static BufferPool& global();
    // Blocks ever taken from the heap by the pools of every thread.
    static size_t created_everywhere();

    // At most `max_idle` free blocks are kept; the rest go back to the heap,
    // so a burst does not pin its peak memory for the life of the process.
    // The constructing thread owns the pool: only it may get() blocks; any
    // thread may give them back.
    explicit BufferPool(size_t max_idle = 8192) : max_idle_(max_idle), owner_(std::this_thread::get_id()) {}
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    Buffer get();

    // Blocks ever taken from the heap, and blocks waiting in the free list
    // (the latter read on the owner's thread).
    size_t created() const;
    size_t idle() const;

private:
    friend class Buffer;
    void put(uint8_t* p);

    // The owner's free list takes no lock. A block given back on another
    // thread waits in `returned_` until the owner runs dry.
    std::vector<uint8_t*> free_;
    std::atomic<size_t> created_{0};
    size_t max_idle_;
    std::thread::id owner_;
    mutable std::mutex mu_;
    std::vector<uint8_t*> returned_;
    std::atomic<bool> any_returned_{false};
};

inline void Buffer::reset() {
    if (p_) pool_->put(std::exchange(p_, nullptr));
}

}  // namespace kcp
