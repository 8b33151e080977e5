#include "base/signal.h"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <future>
#include <memory>
#include <system_error>

#include "base/log.h"
#include "base/runtime.h"

namespace base {

namespace {

// Asio installs its handler without SA_RESTART. A signal landing in a plain
// blocking write elsewhere (stdio on a full pipe, say) would then fail that
// write with EINTR and lose output, so the handler is put back with the flag.
void restart_syscalls(int sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) return;
    sa.sa_flags |= SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

// Each pending wait owns the set, so the catch lives exactly as long as
// someone keeps waiting: for good, unless stop cancels the wait.
void arm(std::shared_ptr<asio::signal_set> set, CancelFunc cancel) {
    auto* raw = set.get();
    raw->async_wait([set = std::move(set), cancel = std::move(cancel)](const std::error_code& ec, int) mutable {
        if (ec) return;
        cancel();  // only the first arrival has an effect; the rest are absorbed
        arm(std::move(set), std::move(cancel));
    });
}

std::weak_ptr<asio::signal_set> catch_signals(const std::vector<int>& signals, CancelFunc cancel) {
    auto set = std::make_shared<asio::signal_set>(executor());
    for (int sig : signals) {
        std::error_code ec;
        set->add(sig, ec);
        if (ec) {
            log_line(fmt::format("cannot catch signal {}: {}", sig, ec.message()));
            continue;
        }
        restart_syscalls(sig);
    }
    std::weak_ptr<asio::signal_set> weak = set;
    arm(std::move(set), std::move(cancel));
    return weak;
}

}  // namespace

std::pair<ContextPtr, CancelFunc> notify_context(const ContextPtr& parent, const std::vector<int>& signals) {
    // Named, not structured bindings: clang 14 cannot capture those.
    auto made_ctx = Context::with_cancel(parent);
    ContextPtr ctx = made_ctx.first;
    CancelFunc cancel = made_ctx.second;
    // The set is an I/O object of the executor and its handler re-arms it
    // there, so it is made and armed there too; the caller waits, because
    // signals must be caught by the time this returns.
    std::weak_ptr<asio::signal_set> weak;
    if (io().get_executor().running_in_this_thread()) {
        weak = catch_signals(signals, cancel);
    } else {
        std::promise<std::weak_ptr<asio::signal_set>> made;
        auto f = made.get_future();
        asio::post(executor(), [&made, &signals, cancel] { made.set_value(catch_signals(signals, cancel)); });
        weak = f.get();
    }
    CancelFunc stop = [cancel, weak] {
        cancel();
        asio::post(executor(), [weak] {
            if (auto s = weak.lock()) {
                std::error_code ec;
                s->clear(ec);
                s->cancel(ec);
            }
        });
    };
    return {ctx, stop};
}

}  // namespace base
