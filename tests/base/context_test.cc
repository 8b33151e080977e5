/*
 * Checks how contexts end: who ends whom, with which error, and how often callbacks run. The
 * cancellation tests call the cancel function and look at the result straight afterwards, because
 * children and callbacks are dealt with inside that call, on the calling thread. The timeout and
 * wait tests need an io_context: timers and waiting coroutines make progress only while
 * run_bounded drives the loop, so each test sets up its contexts and waiters first and asserts
 * once the loop has returned.
 */
#include "base/context.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using base::Context;

namespace {

// Runs `io` until it has nothing left to do or `limit` has passed, so that a
// context that never ends fails the test instead of hanging it.
void run_bounded(asio::io_context& io, std::chrono::milliseconds limit = 2s) {
    // A loop that ran out of work stays stopped, and run_for would then return at once. The
    // restart lets one test drive the same loop twice.
    io.restart();
    io.run_for(limit);
}

// A task on `io` that waits for `ctx` to end, then sets `woke`.
void spawn_waiter(asio::io_context& io, base::ContextPtr ctx, std::atomic<bool>& woke) {
    // The context and the flag are passed as parameters, not captured: parameters live in the
    // coroutine frame, while the lambda object is a temporary that is gone before the loop resumes
    // the body. The flag is held by reference, so it must outlive the run of the loop.
    asio::co_spawn(
        io,
        [](base::ContextPtr c, std::atomic<bool>& w) -> asio::awaitable<void> {
            co_await c->wait();
            w = true;
        }(std::move(ctx), woke),
        asio::detached);
}

TEST(Context, BackgroundNeverEnds) {
    auto bg = Context::background();
    EXPECT_EQ(bg, Context::background());
    EXPECT_FALSE(bg->done());
    EXPECT_FALSE(bg->err());
    EXPECT_FALSE(bg->deadline());
    int calls = 0;
    uint64_t id = bg->on_done([&] { calls++; });
    EXPECT_NE(id, 0u);  // kept for later, not called now
    bg->remove(id);
    EXPECT_EQ(calls, 0);
}

TEST(Context, CancelEndsOnceAndCallsEveryCallbackOnce) {
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    EXPECT_FALSE(ctx->done());
    EXPECT_FALSE(ctx->err());
    std::vector<int> calls;
    ctx->on_done([&] { calls.push_back(1); });
    uint64_t taken_back = ctx->on_done([&] { calls.push_back(2); });
    ctx->on_done([&] { calls.push_back(3); });
    // Taken back before the end, so callback 2 never runs and the other two keep their order: {1,
    // 3}.
    ctx->remove(taken_back);

    cancel();
    // The second call finds the context ended and does nothing; if it ran the callbacks again,
    // calls would be {1, 3, 1, 3}.
    cancel();
    EXPECT_TRUE(ctx->done());
    EXPECT_TRUE(base::is(ctx->err(), base::ErrCanceled()));
    EXPECT_EQ(ctx->err().text(), "context canceled");
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));

    // Registered after the end: called at once, in this thread, and nothing
    // is kept to take back.
    std::thread::id ran_on;
    EXPECT_EQ(ctx->on_done([&] { ran_on = std::this_thread::get_id(); }), 0u);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Context, CancelOutlivesTheContext) {
    base::CancelFunc cancel;
    {
        auto made = Context::with_cancel(Context::background());
        // Only the cancel function is copied out; the context pointer stays in `made` and goes
        // with it at the closing brace.
        cancel = made.second;
    }
    cancel();  // the context is gone; nothing to end and nothing to touch
}

TEST(Context, ParentEndsItsChildrenAndNotTheOtherWay) {
    auto [parent, cancel_parent] = Context::with_cancel(Context::background());
    auto [child, cancel_child] = Context::with_cancel(parent);
    auto [grandchild, cancel_grandchild] = Context::with_cancel(child);
    auto [sibling, cancel_sibling] = Context::with_cancel(parent);

    // Done while the parent is still live, so that the two EXPECT_FALSE checks below can tell
    // whether an end travels upwards or sideways.
    cancel_sibling();
    EXPECT_TRUE(sibling->done());
    EXPECT_FALSE(parent->done());
    EXPECT_FALSE(child->done());

    int grandchild_calls = 0;
    grandchild->on_done([&] { grandchild_calls++; });
    cancel_parent();
    EXPECT_TRUE(child->done());
    EXPECT_TRUE(grandchild->done());
    EXPECT_TRUE(base::is(grandchild->err(), base::ErrCanceled()));
    EXPECT_EQ(grandchild_calls, 1);
    // The child has already ended through its parent, so its own cancel must not reach the
    // grandchild a second time: the count stays 1.
    cancel_child();
    EXPECT_EQ(grandchild_calls, 1);
}

TEST(Context, ChildOfAnEndedParentIsBornEnded) {
    auto [parent, cancel] = Context::with_cancel(Context::background());
    cancel();
    auto [child, cancel_child] = Context::with_cancel(parent);
    EXPECT_TRUE(child->done());
    EXPECT_TRUE(base::is(child->err(), base::ErrCanceled()));
}

TEST(Context, ADestroyedChildLeavesNoCallbackInItsParent) {
    auto [parent, cancel] = Context::with_cancel(Context::background());
    int calls = 0;
    {
        auto [child, cancel_child] = Context::with_cancel(parent);
        child->on_done([&] { calls++; });
    }
    cancel();
    // Zero covers both moments: destroying the child did not run its callback, and the parent's
    // later cancel found nothing of it to call.
    EXPECT_EQ(calls, 0);
}

TEST(Context, TimeoutEndsByItselfWithDeadlineExceeded) {
    asio::io_context io;
    // Taken before the context is made, and the upper bound after it, so the two readings bracket
    // the deadline without knowing the exact moment it was computed.
    auto before = base::Clock::now();
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 5ms, io.get_executor());
    ASSERT_TRUE(ctx->deadline());
    EXPECT_GE(*ctx->deadline(), before + 5ms);
    EXPECT_LE(*ctx->deadline(), base::Clock::now() + 5ms);
    auto [child, cancel_child] = Context::with_cancel(ctx);
    EXPECT_EQ(child->deadline(), ctx->deadline());  // a child inherits the limit
    EXPECT_FALSE(ctx->done());

    run_bounded(io);
    EXPECT_GE(base::Clock::now(), before + 5ms);
    EXPECT_TRUE(ctx->done());
    EXPECT_TRUE(base::is(ctx->err(), base::ErrDeadlineExceeded()));
    EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
    EXPECT_TRUE(base::is(child->err(), base::ErrDeadlineExceeded()));
}

TEST(Context, CancelBeforeTheTimeoutKeepsCanceled) {
    asio::io_context io;
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 50ms, io.get_executor());
    cancel();
    auto start = base::Clock::now();
    run_bounded(io);
    // The timer was called off: the loop had nothing to wait for.
    EXPECT_LT(base::Clock::now() - start, 50ms);
    EXPECT_TRUE(base::is(ctx->err(), base::ErrCanceled()));
}

TEST(Context, TimeoutNeverOutlastsItsParent) {
    asio::io_context io;
    auto [parent, cancel_parent] = Context::with_timeout(Context::background(), 5ms, io.get_executor());
    auto [longer, cancel_longer] = Context::with_timeout(parent, 1h, io.get_executor());
    auto [shorter, cancel_shorter] = Context::with_timeout(parent, 1ms, io.get_executor());
    // The earlier limit wins: asking for an hour under a 5 ms parent yields the parent's own
    // deadline, while asking for 1 ms keeps the shorter one.
    EXPECT_EQ(longer->deadline(), parent->deadline());
    EXPECT_LT(*shorter->deadline(), *parent->deadline());

    auto start = base::Clock::now();
    run_bounded(io);
    // A timer left behind would hold the loop until run_bounded gives up at 2 s, so a run below 1
    // s tells the two apart.
    EXPECT_LT(base::Clock::now() - start, 1s);  // the hour-long timer went with its context
    EXPECT_TRUE(base::is(longer->err(), base::ErrDeadlineExceeded()));
    EXPECT_TRUE(base::is(shorter->err(), base::ErrDeadlineExceeded()));
}

TEST(Context, WaitReturnsWhenTheContextEnds) {
    asio::io_context io;
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    std::atomic<bool> waited{false};
    spawn_waiter(io, ctx, waited);
    asio::steady_timer later(io, 3ms);
    later.async_wait([&, cancel = cancel](std::error_code) {
        // The waiter was spawned before this timer started, so it has had its turn by now; a
        // wait() that returned early would already have set the flag.
        EXPECT_FALSE(waited);
        cancel();
    });
    run_bounded(io);
    EXPECT_TRUE(waited);

    // Ended already: wait() does not block.
    std::atomic<bool> again{false};
    spawn_waiter(io, ctx, again);
    run_bounded(io, 1s);
    EXPECT_TRUE(again);
}

TEST(Context, CancelFromAnotherThreadWakesAWaiter) {
    asio::io_context io;
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    std::atomic<bool> waited{false};
    std::thread::id callback_thread;
    ctx->on_done([&] { callback_thread = std::this_thread::get_id(); });
    spawn_waiter(io, ctx, waited);
    std::thread canceller([&, cancel = cancel] {
        std::this_thread::sleep_for(3ms);
        cancel();
    });
    // Read before the join, since a joined std::thread no longer has an id.
    auto canceller_id = canceller.get_id();
    run_bounded(io);
    // callback_thread is a plain variable written on the other thread; the join orders that write
    // before the read below.
    canceller.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(callback_thread, canceller_id);
}

}  // namespace
