// The I/O threads every task of the process runs on, and the bridge from the
// blocking entry points (Start, tests) into coroutines.
//
// Each I/O thread runs an io_context of its own. A connection is placed on
// one of them when it is accepted and stays there for its whole life, so
// everything it does (negotiation, obfs4 stream, KCP session, relay) runs on
// that one thread, in order, as it did when the process had a single thread.
// The first thread is the process executor: signals, the accept loop, the
// hopping relay and every task that names no other executor run there.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace base {

// At most this many I/O threads by default, and at most kMaxIoThreads when
// the variable asks: every thread holds three descriptors of its own, and
// eight threads already carry eight bridges at full speed.
inline constexpr size_t kDefaultMaxIoThreads = 8;
inline constexpr size_t kMaxIoThreads = 16;

// Where the count comes from: CORVANE_IO_THREADS when it is a number from 1 to
// kMaxIoThreads, otherwise the cores this process may run on, at most
// kDefaultMaxIoThreads.
inline constexpr const char* kIoThreadsVariable = "CORVANE_IO_THREADS";
size_t io_thread_count(const std::optional<std::string>& variable, size_t cores);

// The process executor (the first I/O thread). The threads start on first
// use of any of these and run for the life of the process.
asio::io_context& io();
inline asio::any_io_executor executor() { return io().get_executor(); }

// How many I/O threads the process runs.
size_t io_threads();
// The index of the I/O thread the caller runs on, or kNotAnIoThread on any
// other thread (main, a test's, a blocking helper's). Starts no threads.
inline constexpr size_t kNotAnIoThread = static_cast<size_t>(-1);
size_t this_io_thread();
// The executor of I/O thread i (0 <= i < io_threads()).
asio::any_io_executor executor_of(size_t i);
// A connection's claim on the I/O thread it was placed on: the thread counts
// the connection until the claim is released or its last copy goes.
class Placement {
public:
    Placement(size_t index, asio::any_io_executor ex, std::atomic<size_t>* count);
    ~Placement();
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;
    const asio::any_io_executor& executor() const { return ex_; }
    size_t index() const { return index_; }
    // The connection stops counting now, though it has not ended: its client
    // has finished sending. What is left of it is the bridge's end coming
    // back, no work worth a thread; counted, it would send a client that
    // opens its next connection at once to another, sleeping thread, a
    // wakeup and a hand-off for every connection of a sequential loop.
    // Safe from any thread, and more than once.
    void release();

private:
    size_t index_;
    asio::any_io_executor ex_;
    std::atomic<size_t>* count_;  // the thread's count, never destroyed
    std::atomic<bool> released_{false};
};

// Places a new connection on the I/O thread that carries the fewest now, the
// first one among equals: one connection at a time stays on the process
// executor with its acceptor and costs no thread switch, while connections
// that overlap spread over the threads. Safe from any thread.
std::shared_ptr<Placement> place_connection();
// How many connections thread i carries now.
size_t connections_on(size_t i);

// Runs a coroutine on the process executor and blocks the calling thread
// (which must not be that executor's thread) until it finishes.
template <typename T>
T block_on(asio::awaitable<T> aw) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(io(), std::move(aw), [&done](std::exception_ptr ep, T value) {
        if (ep) done.set_exception(ep);
        else done.set_value(std::move(value));
    });
    return fut.get();
}

inline void block_on(asio::awaitable<void> aw) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::co_spawn(io(), std::move(aw), [&done](std::exception_ptr ep) {
        if (ep) done.set_exception(ep);
        else done.set_value();
    });
    fut.get();
}

// Starts a detached task on the process executor, or on `ex`; an escaping
// exception is logged instead of ending the process.
void spawn(asio::awaitable<void> aw);
void spawn_on(const asio::any_io_executor& ex, asio::awaitable<void> aw);

}  // namespace base
