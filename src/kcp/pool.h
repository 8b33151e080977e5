// Datagram-sized buffers shared by every KCP session of the process. A bulk
// transfer moves thousands of datagrams a second; taking each buffer from a
// free list instead of the heap keeps steady traffic free of allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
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
    // The process-wide pool. It is never destroyed, so buffers may outlive
    // any static destructor order.
    static BufferPool& global();

    // At most `max_idle` free blocks are kept; the rest go back to the heap,
    // so a burst does not pin its peak memory for the life of the process.
    explicit BufferPool(size_t max_idle = 8192) : max_idle_(max_idle) {}
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    Buffer get();

    // Blocks ever taken from the heap, and blocks waiting in the free list.
    size_t created() const;
    size_t idle() const;

private:
    friend class Buffer;
    void put(uint8_t* p);

    mutable std::mutex mu_;
    std::vector<uint8_t*> free_;
    size_t created_ = 0;
    size_t max_idle_;
};

inline void Buffer::reset() {
    if (p_) pool_->put(std::exchange(p_, nullptr));
}

}  // namespace kcp
