// The buffer pools on several I/O threads: each thread reuses what it gives
// back without a lock, a lease that ends on another thread than it began on
// is given back once and to one owner, and the shelves together keep no more
// idle buffers than the pool was given.
#include "base/buffer_pool.h"

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <vector>

namespace {

using Pool = base::BufferPool<std::vector<int>>;
using Lease = Pool::Lease;

Pool make_pool(size_t max_idle) {
    return Pool([] { return std::make_unique<std::vector<int>>(4, 7); }, [](std::vector<int>& b) { b.assign(4, 7); },
                max_idle);
}

// Runs fn on I/O thread i and waits for it.
void on_thread(size_t i, const std::function<void()>& fn) {
    std::promise<void> done;
    asio::post(base::executor_of(i), [&] {
        fn();
        done.set_value();
    });
    done.get_future().get();
}

TEST(BufferPool, EachThreadReusesWhatItGaveBack) {
    ASSERT_GE(base::io_threads(), 2u) << "CTest sets CORVANE_IO_THREADS for this binary";
    auto pool = make_pool(64);
    for (size_t t = 0; t < 2; t++)
        on_thread(t, [&] {
            for (int round = 0; round < 3; round++) {
                auto a = pool.get();
                auto b = pool.get();
                a->push_back(1);  // given back reset, whatever the holder did
                EXPECT_EQ(*b, std::vector<int>(4, 7));
            }
        });
    EXPECT_EQ(pool.made(), 4u) << "two per thread, then only reuse";
    // Threads outside the pool share a shelf of their own.
    { auto c = pool.get(); }
    { auto d = pool.get(); }
    EXPECT_EQ(pool.made(), 5u);
}

// A lease taken on one thread and ended on another (a buffer that followed
// its holder across) goes to the shelf of the thread that ended it: that one
// reuses it, and the first thread, which never got it back, makes a new one.
TEST(BufferPool, ALeaseEndedOnAnotherThreadGoesToThatThread) {
    auto pool = make_pool(64);
    std::optional<Lease> moved;
    on_thread(0, [&] { moved.emplace(pool.get()); });
    on_thread(1, [&] { moved.reset(); });
    on_thread(1, [&] { auto again = pool.get(); });
    EXPECT_EQ(pool.made(), 1u);
    on_thread(0, [&] { auto fresh = pool.get(); });
    EXPECT_EQ(pool.made(), 2u);
}

// A burst on one thread keeps only that thread's share of max_idle.
TEST(BufferPool, ShelvesTogetherKeepAtMostMaxIdle) {
    const size_t n = base::io_threads();
    const size_t max_idle = 2 * n;
    auto pool = make_pool(max_idle);
    on_thread(0, [&] {
        std::vector<Lease> burst;
        for (size_t i = 0; i < 3 * max_idle; i++) burst.push_back(pool.get());
    });
    const uint64_t after_burst = pool.made();
    EXPECT_EQ(after_burst, 3 * max_idle);
    on_thread(0, [&] {
        std::vector<Lease> again;
        for (size_t i = 0; i < 3 * max_idle; i++) again.push_back(pool.get());
    });
    EXPECT_EQ(pool.made() - after_burst, 3 * max_idle - 2) << "the thread kept its share, 2, of " << max_idle;
}

// Every thread at once, each lease ending on the next thread over: under
// ThreadSanitizer this is where a shelf touched by two threads would show.
TEST(BufferPool, LeasesCrossingThreadsAtOnce) {
    const size_t n = base::io_threads();
    auto pool = make_pool(64);
    constexpr int kRounds = 2000;
    std::vector<std::promise<void>> done(n);
    for (size_t t = 0; t < n; t++) {
        asio::post(base::executor_of(t), [&, t] {
            for (int r = 0; r < kRounds; r++) {
                auto held = std::make_shared<std::optional<Lease>>(pool.get());
                (**held)->push_back(static_cast<int>(r));
                // Ends on the next thread over, after this one moved on.
                asio::post(base::executor_of((t + 1) % n), [held] { held->reset(); });
            }
            done[t].set_value();
        });
    }
    for (auto& d : done) d.get_future().get();
    // Every hand-off has run once each thread has run one more task.
    for (size_t t = 0; t < n; t++) on_thread(t, [] {});
    on_thread(0, [&] { EXPECT_EQ(*pool.get(), std::vector<int>(4, 7)); });
}

}  // namespace
