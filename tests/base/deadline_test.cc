#include "base/deadline.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One guarded operation, the way a stream guards its reads: a wait for
// something that only `wake()` or the deadline ends.
struct Guarded {
    explicit Guarded(asio::io_context& io) : deadline(io.get_executor()), never(io, Clock::time_point::max()) {}

    void start() {
        outcome.reset();
        never.async_wait(asio::bind_cancellation_slot(deadline.begin(), [this](std::error_code ec) {
            result = ec;
            outcome = deadline.end();
        }));
    }
    void wake() { never.cancel(); }

    base::OpDeadline deadline;
    asio::steady_timer never;
    std::error_code result;
    std::optional<bool> outcome;  // end(): true when the deadline cancelled it
};

// Runs `io` until it has nothing left to do, at most `limit`; the number of
// handlers it ran.
size_t run_bounded(asio::io_context& io, std::chrono::milliseconds limit = 2s) {
    io.restart();
    return io.run_for(limit);
}

// Calls fn on the loop `after` from now.
void later(asio::io_context& io, std::chrono::milliseconds after, std::function<void()> fn) {
    auto t = std::make_shared<asio::steady_timer>(io, after);
    t->async_wait([t, fn = std::move(fn)](std::error_code) { fn(); });
}

TEST(OpDeadline, PassedOnlyOnceTheTimeIsReached) {
    asio::io_context io;
    base::OpDeadline d(io.get_executor());
    EXPECT_FALSE(d.passed());  // none set
    d.set(Clock::now() + 1h);
    EXPECT_FALSE(d.passed());
    d.set(Clock::now() - 1ms);
    EXPECT_TRUE(d.passed());
    d.set(std::nullopt);
    EXPECT_FALSE(d.passed());
}

TEST(OpDeadline, CancelsAPendingOperationWhenItPasses) {
    asio::io_context io;
    Guarded g(io);
    auto start = Clock::now();
    g.deadline.set(start + 5ms);
    g.start();
    run_bounded(io);
    ASSERT_TRUE(g.outcome);
    EXPECT_TRUE(*g.outcome);
    EXPECT_EQ(g.result, asio::error::operation_aborted);
    EXPECT_GE(Clock::now(), start + 5ms);
    EXPECT_TRUE(g.deadline.passed());
}

TEST(OpDeadline, AnOperationThatEndsInTimeIsNotBlamedOnTheDeadline) {
    asio::io_context io;
    Guarded g(io);
    g.deadline.set(Clock::now() + 20ms);
    g.start();
    later(io, 1ms, [&] { g.wake(); });
    run_bounded(io);
    ASSERT_TRUE(g.outcome);
    EXPECT_FALSE(*g.outcome);
}

TEST(OpDeadline, MovingTheDeadlineReachesAWaitingOperation) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> moved_to;  // from the moment of the move; nullopt: cleared
        bool cancelled;
    };
    for (const Case& c : {Case{"into the past", -1ms, true}, Case{"closer", 2ms, true},
                          Case{"cleared", std::nullopt, false}, Case{"an hour away", 1h, false}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Guarded g(io);
        g.deadline.set(Clock::now() + 10ms);
        g.start();
        later(io, 1ms, [&] { g.deadline.set(c.moved_to ? base::Deadline(Clock::now() + *c.moved_to) : std::nullopt); });
        // Whoever was not cancelled is woken well after the first deadline,
        // which must not have fired once it was moved.
        later(io, 30ms, [&] { g.wake(); });
        run_bounded(io);
        ASSERT_TRUE(g.outcome);
        EXPECT_EQ(*g.outcome, c.cancelled);
    }
}

TEST(OpDeadline, EachOperationStartsUnblamed) {
    asio::io_context io;
    Guarded g(io);
    g.deadline.set(Clock::now() + 2ms);
    g.start();
    run_bounded(io);
    ASSERT_TRUE(g.outcome);
    ASSERT_TRUE(*g.outcome);

    // The next operation, with the deadline lifted, ends for its own reason.
    g.deadline.set(std::nullopt);
    g.start();
    later(io, 3ms, [&] { g.wake(); });
    run_bounded(io);
    ASSERT_TRUE(g.outcome);
    EXPECT_FALSE(*g.outcome);
}

TEST(OpDeadline, ADeadlineSetBetweenOperationsWaitsForTheNext) {
    asio::io_context io;
    Guarded g(io);
    // Nothing pending: the deadline passes unseen and arms no timer.
    g.deadline.set(Clock::now() + 1ms);
    EXPECT_EQ(run_bounded(io), 0u);
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(g.deadline.passed());
    // An operation started past it is cancelled straight away.
    g.start();
    run_bounded(io);
    ASSERT_TRUE(g.outcome);
    EXPECT_TRUE(*g.outcome);
}

}  // namespace
