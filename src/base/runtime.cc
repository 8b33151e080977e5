#include "base/runtime.h"

#include <asio/executor_work_guard.hpp>

#include <thread>

#include "base/log.h"

namespace base {

asio::io_context& io() {
    static asio::io_context* ctx = [] {
        auto* c = new asio::io_context(1);
        std::thread([c] {
            auto guard = asio::make_work_guard(*c);
            for (;;) {
                try {
                    c->run();
                    return;
                } catch (const std::exception& e) {
                    log_line(std::string("internal error: ") + e.what());
                }
            }
        }).detach();
        return c;
    }();
    return *ctx;
}

void spawn(asio::awaitable<void> aw) {
    asio::co_spawn(io(), std::move(aw), [](std::exception_ptr ep) {
        if (!ep) return;
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            log_line(std::string("internal error: ") + e.what());
        }
    });
}

}  // namespace base
