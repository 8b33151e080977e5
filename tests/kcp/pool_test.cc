// The datagram buffers: one pool per thread, taken from without a lock, and
// blocks that another thread gives back still find their way home.
#include "kcp/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(KcpPool, EachThreadHasItsOwnPool) {
    kcp::BufferPool* mine = &kcp::BufferPool::global();
    EXPECT_EQ(&kcp::BufferPool::global(), mine);
    kcp::BufferPool* theirs = nullptr;
    std::thread([&] { theirs = &kcp::BufferPool::global(); }).join();
    EXPECT_NE(theirs, mine);
}

// A session's block can end up released elsewhere (a buffer handed to a test
// thread, a task torn down late): it goes back to the pool it came from, and
// that pool hands it out again instead of making a new one.
TEST(KcpPool, BlockGivenBackOnAnotherThreadReturnsToItsPool) {
    kcp::BufferPool pool(16);
    auto b = pool.get();
    uint8_t* first = b.data();
    const size_t made = pool.created();
    std::thread([moved = std::move(b)]() mutable { moved.reset(); }).join();
    auto again = pool.get();
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(pool.created(), made);
}

// Several owners take and give back blocks at full speed while each also
// sends some of its blocks to a neighbour to release. No block is ever held
// by two users at once: a block is stamped when taken, and the stamp is
// still whole when it is given back, by whichever thread.
TEST(KcpPool, OwnersAndStrangersAtOnce) {
    constexpr int kThreads = 4, kRounds = 20000, kHeld = 6;
    struct Held {
        kcp::Buffer block;
        uint32_t stamp;
    };
    struct Mailbox {
        std::mutex mu;
        std::vector<Held> held;
    };
    auto stamp = [](kcp::Buffer& b, uint32_t v) {
        for (size_t off = 0; off + sizeof v <= kcp::Buffer::kSize; off += 256)
            std::memcpy(b.data() + off, &v, sizeof v);
    };
    auto intact = [](const Held& h) {
        for (size_t off = 0; off + sizeof h.stamp <= kcp::Buffer::kSize; off += 256) {
            uint32_t v = 0;
            std::memcpy(&v, h.block.data() + off, sizeof v);
            if (v != h.stamp) return false;
        }
        return true;
    };
    std::vector<Mailbox> boxes(kThreads);
    std::atomic<int> clobbered{0}, finished{0};
    auto drain = [&](int t) {
        std::vector<Held> mail;
        {
            std::lock_guard lk(boxes[t].mu);
            mail.swap(boxes[t].held);
        }
        for (const auto& m : mail)
            if (!intact(m)) clobbered++;
    };
    const size_t created_before = kcp::BufferPool::created_everywhere();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            auto& pool = kcp::BufferPool::global();
            std::vector<Held> ring;
            for (int i = 0; i < kRounds; i++) {
                Held h{pool.get(), static_cast<uint32_t>(t << 24 | i)};
                stamp(h.block, h.stamp);
                ring.push_back(std::move(h));
                if (ring.size() < kHeld) continue;
                Held oldest = std::move(ring.front());
                ring.erase(ring.begin());
                if (!intact(oldest)) clobbered++;
                if (i % 2 == 0) {
                    // Released later by the neighbour, on its thread.
                    auto& box = boxes[(t + 1) % kThreads];
                    std::lock_guard lk(box.mu);
                    box.held.push_back(std::move(oldest));
                }
                if (i % 8 == 0) drain(t);
            }
            // Keep taking mail until every thread is done, so that no
            // neighbour's blocks are stranded here while it still runs.
            finished++;
            while (finished.load() < kThreads) {
                drain(t);
                std::this_thread::yield();
            }
            drain(t);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clobbered.load(), 0);
    for (auto& box : boxes) box.held.clear();
    // Half of all blocks went back through a stranger. Had those never
    // been taken again, the pools would have made at least one per such
    // block; a neighbour that stalls strands a few thousand at most.
    const size_t made = kcp::BufferPool::created_everywhere() - created_before;
    EXPECT_LT(made, size_t(kThreads * kRounds / 4));
    std::printf("%d blocks taken, %zu made\n", kThreads * kRounds, made);
}

}  // namespace
