// A pool of reusable buffers shared by every connection, so that a buffer
// is paid for once and not per connection or per chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

// A pool of reusable buffers, safe for concurrent use. A lease gives its
// buffer back when it ends, on every path. At most `max_idle` buffers wait in
// the pool; more are freed, so a burst does not pin its memory for good.
template <typename Buf>
class BufferPool {
public:
    using Make = std::unique_ptr<Buf> (*)();
    using Reset = void (*)(Buf&);

    BufferPool(Make make, Reset reset, size_t max_idle) : make_(make), reset_(reset), maxIdle_(max_idle) {}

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
        {
            std::lock_guard lk(mu_);
            if (!idle_.empty()) {
                auto b = std::move(idle_.back());
                idle_.pop_back();
                return Lease(this, std::move(b));
            }
            made_++;
        }
        return Lease(this, make_());
    }

    // How many buffers the pool has ever made.
    uint64_t made() const {
        std::lock_guard lk(mu_);
        return made_;
    }

private:
    void put(std::unique_ptr<Buf> b) {
        reset_(*b);
        std::lock_guard lk(mu_);
        if (idle_.size() < maxIdle_) idle_.push_back(std::move(b));
    }

    Make make_;
    Reset reset_;
    size_t maxIdle_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Buf>> idle_;
    uint64_t made_ = 0;
};

}  // namespace base
