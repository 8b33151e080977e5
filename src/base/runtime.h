// The executor every task of the process runs on, and the bridge from the
// blocking entry points (Start, tests) into coroutines.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <future>
#include <utility>

namespace base {

// The process-wide I/O context. Its thread starts on first use and runs for
// the life of the process.
asio::io_context& io();
inline asio::any_io_executor executor() { return io().get_executor(); }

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

// Starts a detached task on the process executor; an escaping exception is
// logged instead of ending the process.
void spawn(asio::awaitable<void> aw);

}  // namespace base
