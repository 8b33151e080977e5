// A cancellable context: the signal context of the process, the time limit of
// a dial. It ends once (cancelled or past its deadline) and tells every
// registered callback, from whichever thread ended it. Children end with their
// parent.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
public:
    // The root: never ends.
    static ContextPtr background();
    static std::pair<ContextPtr, CancelFunc> with_cancel(const ContextPtr& parent);
    // Ends by itself after `d`; the timer runs on `ex`.
    static std::pair<ContextPtr, CancelFunc> with_timeout(const ContextPtr& parent, Clock::duration d,
                                                          const asio::any_io_executor& ex);

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    bool done() const;
    // No error while the context runs; ErrCanceled() or ErrDeadlineExceeded() after.
    Error err() const;
    std::optional<Clock::time_point> deadline() const { return deadline_; }

    // Calls fn once when the context ends, at once (in this thread) if it
    // already has. The returned id takes the callback back with remove().
    uint64_t on_done(std::function<void()> fn);
    void remove(uint64_t id);

    // Completes when the context ends.
    asio::awaitable<void> wait();

    explicit Context(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

private:
    void end(const Error& why);

    mutable std::mutex mu_;
    Error err_;
    std::optional<Clock::time_point> deadline_;
    uint64_t next_id_ = 1;
    std::map<uint64_t, std::function<void()>> callbacks_;
    std::weak_ptr<Context> parent_;
    uint64_t parent_reg_ = 0;
    std::shared_ptr<void> timer_;
};

}  // namespace base
