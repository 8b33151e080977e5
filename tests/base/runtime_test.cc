// The I/O threads: how many there are, and that work handed to one of them
// runs on that thread and no other.
#include "base/runtime.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Runtime, ThreadCountFromVariableAndCores) {
    const size_t cap = base::kDefaultMaxIoThreads, most = base::kMaxIoThreads;
    struct Case {
        std::optional<std::string> variable;
        size_t cores;
        size_t want;
    };
    const Case cases[] = {
        {std::nullopt, 1, 1},
        {std::nullopt, 6, 6},
        {std::nullopt, 0, 1},  // an affinity mask that said nothing
        {std::nullopt, 64, cap},
        {"3", 15, 3},
        {"1", 15, 1},
        // The variable may ask for more than the cores or the default cap.
        {std::to_string(most), 2, most},
        {std::to_string(cap + 1), 64, cap + 1},
        // Anything else is no setting at all: the cores decide.
        {"0", 6, 6},
        {std::to_string(most + 1), 6, 6},
        {"", 6, 6},
        {"4x", 6, 6},
        {" 4", 6, 6},
        {"-2", 6, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)") + " with " + std::to_string(c.cores) + " cores");
        EXPECT_EQ(base::io_thread_count(c.variable, c.cores), c.want);
    }
}

// Runs on thread i of the pool and says which system thread that was.
std::thread::id thread_of(const asio::any_io_executor& ex) {
    std::promise<std::thread::id> id;
    asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(Runtime, EachExecutorIsAThreadOfItsOwn) {
    // CTest sets CORVANE_IO_THREADS for this binary.
    ASSERT_EQ(base::io_threads(), 4u);
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < base::io_threads(); i++) {
        auto id = thread_of(base::executor_of(i));
        EXPECT_NE(id, std::this_thread::get_id());
        // A second task on the same executor lands on the same thread.
        EXPECT_EQ(thread_of(base::executor_of(i)), id) << "executor " << i;
        threads.insert(id);
    }
    EXPECT_EQ(threads.size(), base::io_threads());
    EXPECT_EQ(thread_of(base::executor()), thread_of(base::executor_of(0)));
}

// Connections go to the thread that carries the fewest, the first among
// equals, and a thread counts a connection until its placement goes.
TEST(Runtime, PlacementFollowsTheLoad) {
    const size_t n = base::io_threads();
    auto load = [n] {
        std::vector<size_t> v;
        for (size_t i = 0; i < n; i++) v.push_back(base::connections_on(i));
        return v;
    };
    ASSERT_EQ(load(), std::vector<size_t>(n, 0));
    {
        // One at a time: each ends before the next comes, and all of them
        // stay on the process executor.
        for (int i = 0; i < 3; i++) EXPECT_EQ(base::place_connection()->index(), 0u);
    }
    std::vector<std::shared_ptr<base::Placement>> held;
    for (size_t i = 0; i < n; i++) {
        held.push_back(base::place_connection());
        EXPECT_EQ(held.back()->index(), i) << "overlapping connections spread in order";
        EXPECT_EQ(thread_of(held.back()->executor()), thread_of(base::executor_of(i)));
    }
    EXPECT_EQ(load(), std::vector<size_t>(n, 1));
    // All equal again: the first thread takes the next one.
    auto extra = base::place_connection();
    EXPECT_EQ(extra->index(), 0u);
    // A thread whose connection ended is the one with room.
    const size_t freed = n - 1;
    held[freed].reset();
    EXPECT_EQ(base::connections_on(freed), 0u);
    auto next = base::place_connection();
    EXPECT_EQ(next->index(), freed);
    // A placement that several hold counts once, until the last copy goes.
    auto copy = next;
    next.reset();
    EXPECT_EQ(base::connections_on(freed), 1u);
    copy.reset();
    extra.reset();
    held.clear();
    EXPECT_EQ(load(), std::vector<size_t>(n, 0));
}

// A sequential loop of connections whose client opens the next one as soon
// as it has closed the last: the last is still there, ending, when the next
// is placed. Released at its client's end, it leaves the process executor
// free, and the whole loop stays there; held, it would send every next
// connection to another thread.
TEST(Runtime, AReleasedConnectionLeavesItsThreadFree) {
    std::shared_ptr<base::Placement> ending;
    for (int i = 0; i < 4; i++) {
        auto next = base::place_connection();
        EXPECT_EQ(next->index(), 0u) << "connection " << i;
        ending = std::move(next);
        ending->release();
        ending->release();  // a second end (a read after the end) counts nothing more
        EXPECT_EQ(base::connections_on(0), 0u);
    }
    // Overlapping connections that have not ended spread as before.
    auto a = base::place_connection();
    auto b = base::place_connection();
    EXPECT_EQ(a->index(), 0u);
    EXPECT_EQ(b->index(), 1u);
    // And one released, then gone, is not counted down twice.
    a->release();
    a.reset();
    ending.reset();
    EXPECT_EQ(base::connections_on(0), 0u);
    EXPECT_EQ(base::connections_on(1), 1u);
}

TEST(Runtime, SpawnOnRunsTheTaskOnThatThread) {
    for (size_t i = 0; i < base::io_threads(); i++) {
        auto ex = base::executor_of(i);
        const auto want = thread_of(ex);
        std::promise<std::vector<std::thread::id>> seen;
        base::spawn_on(ex, [](std::promise<std::vector<std::thread::id>>& out) -> asio::awaitable<void> {
            std::vector<std::thread::id> ids{std::this_thread::get_id()};
            // After a suspension the task resumes where it started.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ids.push_back(std::this_thread::get_id());
            out.set_value(ids);
        }(seen));
        for (auto id : seen.get_future().get()) EXPECT_EQ(id, want) << "executor " << i;
    }
}

}  // namespace
