/*
 * Hands out fixed-size blocks from one pool per thread, so a block taken and returned on the same
 * thread needs no lock. A block returned on another thread goes to a second list under a mutex,
 * which get() swaps in once its own list is empty. Pools made by global() outlive their threads.
 */
#include "kcp/pool.h"

namespace kcp {

namespace {

std::atomic<size_t>& created_total() {
    static std::atomic<size_t> n{0};
    return n;
}

// Keeps every thread's pool reachable after its thread ends: blocks handed
// out by it may still be in use, and they go back to it.
void keep(BufferPool* pool) {
    // Never deleted, so a thread that makes its pool during static destruction still finds both.
    static auto* mu = new std::mutex;
    static auto* kept = new std::vector<BufferPool*>;
    std::lock_guard lk(*mu);
    kept->push_back(pool);
}

}  // namespace

BufferPool& BufferPool::global() {
    thread_local BufferPool* pool = nullptr;
    if (!pool) {
        pool = new BufferPool();
        keep(pool);
    }
    return *pool;
}

size_t BufferPool::created_everywhere() { return created_total().load(std::memory_order_relaxed); }

BufferPool::~BufferPool() {
    for (uint8_t* p : free_) delete[] p;
    for (uint8_t* p : returned_) delete[] p;
}

Buffer BufferPool::get() {
    // Only the owning thread may get here, as free_ is used without the lock. A stale false merely
    // costs a new block.
    if (free_.empty() && any_returned_.load(std::memory_order_acquire)) {
        std::lock_guard lk(mu_);
        free_.swap(returned_);
        any_returned_.store(false, std::memory_order_relaxed);
    }
    if (!free_.empty()) {
        uint8_t* p = free_.back();
        free_.pop_back();
        return Buffer(this, p);
    }
    created_.fetch_add(1, std::memory_order_relaxed);
    created_total().fetch_add(1, std::memory_order_relaxed);
    return Buffer(this, new uint8_t[Buffer::kSize]);
}

void BufferPool::put(uint8_t* p) {
    if (std::this_thread::get_id() == owner_) {
        if (free_.size() < max_idle_) {
            free_.push_back(p);
            return;
        }
    } else {
        std::lock_guard lk(mu_);
        // Each list has its own cap: with max_idle_ at 100, up to 200 blocks can sit idle.
        if (returned_.size() < max_idle_) {
            returned_.push_back(p);
            any_returned_.store(true, std::memory_order_release);
            return;
        }
    }
    delete[] p;
}

size_t BufferPool::created() const { return created_.load(std::memory_order_relaxed); }

size_t BufferPool::idle() const {
    std::lock_guard lk(mu_);
    return free_.size() + returned_.size();
}

}  // namespace kcp
