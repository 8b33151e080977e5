#include "kcp/pool.h"

namespace kcp {

BufferPool& BufferPool::global() {
    static BufferPool* pool = new BufferPool();
    return *pool;
}

BufferPool::~BufferPool() {
    for (uint8_t* p : free_) delete[] p;
}

Buffer BufferPool::get() {
    {
        std::lock_guard lk(mu_);
        if (!free_.empty()) {
            uint8_t* p = free_.back();
            free_.pop_back();
            return Buffer(this, p);
        }
        created_++;
    }
    return Buffer(this, new uint8_t[Buffer::kSize]);
}

void BufferPool::put(uint8_t* p) {
    {
        std::lock_guard lk(mu_);
        if (free_.size() < max_idle_) {
            free_.push_back(p);
            return;
        }
    }
    delete[] p;
}

size_t BufferPool::created() const {
    std::lock_guard lk(mu_);
    return created_;
}

size_t BufferPool::idle() const {
    std::lock_guard lk(mu_);
    return free_.size();
}

}  // namespace kcp
