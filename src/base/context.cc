/*
 * Links parents to children through callbacks: a child registers with its parent, and the parent's
 * end runs that callback, which ends the child with the parent's reason. Cancel functions, timers
 * and parent callbacks all meet in end(), where the first reason wins and later ones are ignored.
 */
#include "base/context.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <vector>

namespace base {

ContextPtr Context::background() {
    static ContextPtr bg = std::make_shared<Context>(std::nullopt);
    return bg;
}

// Takes the child's callback off a parent that is still alive, or the entry would stay in its map.
// An id of 0, from a parent that had already ended, matches no entry because ids start at 1.
Context::~Context() {
    if (auto p = parent_.lock()) p->remove(parent_reg_);
}

std::pair<ContextPtr, CancelFunc> Context::with_cancel(const ContextPtr& parent) {
    auto ctx = std::make_shared<Context>(parent->deadline());
    // Weak on purpose: neither the parent's map nor the cancel function keeps the child alive, so
    // the caller must hold the returned pointer.
    std::weak_ptr<Context> weak = ctx;
    ctx->parent_ = parent;
    ctx->parent_reg_ = parent->on_done([weak, parent_raw = parent.get()] {
        if (auto c = weak.lock()) c->end(parent_raw->err());
    });
    CancelFunc cancel = [weak] {
        if (auto c = weak.lock()) c->end(ErrCanceled());
    };
    return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::with_timeout(const ContextPtr& parent, Clock::duration d,
                                                        const asio::any_io_executor& ex) {
    auto [ctx, cancel] = with_cancel(parent);
    auto at = Clock::now() + d;
    // Can only shorten: with 5 s left on the parent and a d of 10 s, the deadline stays at 5 s.
    if (!ctx->deadline_ || at < *ctx->deadline_) ctx->deadline_ = at;
    auto timer = std::make_shared<asio::steady_timer>(ex, at);
    std::weak_ptr<Context> weak = ctx;
    timer->async_wait([weak](const std::error_code& ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->end(ErrDeadlineExceeded());
    });
    {
        std::lock_guard lk(ctx->mu_);
        ctx->timer_ = timer;
    }
    return {ctx, cancel};
}

bool Context::done() const {
    std::lock_guard lk(mu_);
    return static_cast<bool>(err_);
}

Error Context::err() const {
    std::lock_guard lk(mu_);
    return err_;
}

uint64_t Context::on_done(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        if (!err_) {
            uint64_t id = next_id_++;
            callbacks_.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::remove(uint64_t id) {
    std::lock_guard lk(mu_);
    callbacks_.erase(id);
}

void Context::end(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<void> timer;
    {
        std::lock_guard lk(mu_);
        if (err_) return;
        err_ = why ? why : ErrCanceled();
        cbs.swap(callbacks_);
        timer.swap(timer_);
    }
    if (timer) static_cast<asio::steady_timer*>(timer.get())->cancel();
    // Runs unlocked because a callback may lock again: a child's callback calls err() on this
    // context, and mu_ is not recursive.
    for (auto& [id, fn] : cbs) fn();
}

asio::awaitable<void> Context::wait() {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
    // Moving the expiry into the past both cancels a pending wait and makes a
    // wait that has not begun yet return at once, whichever comes first.
    uint64_t id = on_done([timer, ex] { asio::post(ex, [timer] { timer->expires_at(Clock::time_point::min()); }); });
    if (!done()) {
        std::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    remove(id);
}

}  // namespace base
