// A process with the program's interrupt context, for the signal tests. It
// reports each stage on standard output and leaves through SIGUSR1, which
// the test sends after the signal it wants to see absorbed: signals from one
// sender are taken lowest number first, so SIGINT is handled before SIGUSR1.
//
// Argument "stop": call the stop function first, then wait the same way.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "base/runtime.h"
#include "base/signal.h"

namespace {

void say(const char* line) {
    std::string s = std::string(line) + "\n";
    (void)!::write(1, s.data(), s.size());
}

void wait_done(const base::ContextPtr& ctx) {
    std::promise<void> p;
    auto f = p.get_future();
    ctx->on_done([&p] { p.set_value(); });
    f.wait();
}

}  // namespace

int main(int argc, char** argv) {
    auto [ctx, stop] = base::notify_context(base::Context::background());
    auto [quit, unused] = base::notify_context(base::Context::background(), {SIGUSR1});
    (void)unused;
    if (argc > 1 && std::strcmp(argv[1], "stop") == 0) {
        stop();
        if (!ctx->done()) say("stop did not cancel");
        // The catch is dropped on the executor; wait until it has run.
        base::block_on([]() -> asio::awaitable<void> { co_return; }());
        say("stopped");
        say("armed");
    } else {
        say("armed");
        wait_done(ctx);
        say("canceled");
    }
    wait_done(quit);
    say("bye");
    std::_Exit(0);
}
