// corvane-server: reads (or makes) the bridge's identity, listens, prints
// what a client needs, and serves until SIGINT; or prints the hop ports.
#include <sys/resource.h>

#include <asio/ip/udp.hpp>
#include <fmt/ranges.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/signal.h"
#include "base/text.h"
#include "cmd/server/options.h"
#include "server/acceptor.h"
#include "server/handlers.h"
#include "server/hop_ports.h"
#include "server/hop_relay.h"
#include "server/identity.h"
#include "server/obfs4_server.h"
#include "server/ports.h"

namespace {

// Every connection costs a descriptor or two, and the soft limit a shell
// hands down (often 1024) is far below what the hard limit allows.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// OpenVPN's UDP server, resolved once: the relay's sockets are connected to it.
base::Result<asio::ip::udp::endpoint> resolve_udp(const std::string& hostport) {
    std::string host, port;
    if (!base::split_host_port(hostport, host, port))
        return base::errorf("address {}: missing port in address", hostport);
    std::error_code ec;
    asio::ip::udp::resolver resolver(base::executor());
    auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
    if (ec) return base::errorf("lookup {}: {}", host, base::error_text(ec));
    if (results.empty()) return base::errorf("lookup {}: no such host", host);
    return results.begin()->endpoint();
}

// What the relay keeps travels as a parameter: a coroutine lambda's captures
// would live in the lambda, not in the task.
asio::awaitable<void> relay_stream(std::shared_ptr<server::HopRelay> relay, base::StreamPtr stream) {
    co_await relay->serve(std::move(stream));
}

// Tasks may still be running on the I/O threads; leaving through the static
// destructors would pull objects out from under them.
[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    base::flush_log();
    std::_Exit(status);
}

// Listens on every address, says what a client needs to know, and serves
// until the interrupt context ends (no error) or an acceptor fails for good.
asio::awaitable<base::Error> serve_all(base::ContextPtr interrupted, std::shared_ptr<server::Obfs4Server> srv,
                                       const cmd::ServerOptions& o) {
    std::vector<server::AcceptorPtr> acceptors;
    for (const auto& addr : o.listen) {
        auto a = co_await server::listen_tcp(addr);
        if (!a.ok()) {
            for (const auto& done : acceptors) done->close();
            co_return a.error();
        }
        // A hundred hop ports a remote would be a hundred lines.
        if (!o.hopping) base::logf("listening on tcp {}", a.value()->addr().text());
        const auto tcp = a.value()->addr();
        acceptors.push_back(std::move(a).value());
        if (!o.kcp) continue;
        // The port TCP got, so that "-l HOST:0" serves both on one port.
        auto k = co_await server::listen_kcp(base::endpoint_text(tcp.ip, tcp.port));
        if (!k.ok()) {
            for (const auto& done : acceptors) done->close();
            co_return k.error();
        }
        if (!o.hopping) base::logf("listening on kcp {}", k.value()->addr().text());
        acceptors.push_back(std::move(k).value());
    }
    if (o.hopping)
        base::logf("hopping: listening on {} {} ports of {} (-ps {} -pc {}), relaying to udp {}",
                   o.kcp ? acceptors.size() / 2 : acceptors.size(), o.kcp ? "tcp and kcp" : "tcp",
                   fmt::join(o.remotes, ", "), o.port_seed, o.port_count, o.target);
    const auto first = acceptors.front()->addr();
    const std::string named = o.bridge_address.empty() ? first.text() : o.bridge_address;
    if (o.bridge_address.empty() && first.ip.is_unspecified())
        base::logf("the bridge line names {}: give -a with the address clients reach", named);
    const auto& st = srv->state();
    std::printf("client: -c %s\n%s\n", server::cert_of(st.identity).c_str(), server::bridge_line(st, named).c_str());
    std::fflush(stdout);

    auto [run, stop] = base::Context::with_cancel(interrupted);
    auto failure = std::make_shared<base::Error>();
    for (const auto& a : acceptors) {
        base::spawn([](std::shared_ptr<server::Obfs4Server> s, server::AcceptorPtr acc, std::shared_ptr<base::Error> f,
                       base::CancelFunc cancel) -> asio::awaitable<void> {
            auto err = co_await s->serve(acc);
            if (err && !*f) *f = err;
            if (err) cancel();
        }(srv, a, failure, stop));
    }
    co_await run->wait();
    srv->close();
    co_return *failure;
}

int serve_main(int argc, char** argv) {
    auto parsed = cmd::parse_command(std::vector<std::string>(argv, argv + argc));
    if (!parsed.ok()) base::fatal(parsed.error().text());
    const cmd::Command& c = parsed.value();
    if (c.ports) {
        for (auto port : server::hop_ports(c.port_list.port_seed, c.port_list.port_count)) std::printf("%u\n", port);
        exit_now(0);
    }
    const cmd::ServerOptions& o = c.serve;
    // A bad -r or -t ends the run before the state file is touched.
    cmd::ServerOptions run = o;
    server::StreamHandler handler;
    if (o.hopping) {
        auto points = server::hop_points(o.remotes, o.port_seed, o.port_count);
        if (!points.ok()) base::fatal(points.error().text());
        for (const auto& p : points.value()) run.listen.push_back(base::endpoint_text(p.ip, p.port));
        auto target = resolve_udp(o.target);
        if (!target.ok()) base::fatal(fmt::format("cannot resolve UDP addr: {}", target.error()));
        auto relay = std::make_shared<server::HopRelay>(target.value());
        handler = [relay](base::StreamPtr stream) { return relay_stream(relay, std::move(stream)); };
    } else {
        handler = o.socks ? server::socks_inside(o.socks_private) : server::forward_to(o.target);
    }
    raise_descriptor_limit();
    auto loaded = server::load_or_create_state(o.state_path);
    if (!loaded.ok()) base::fatal(loaded.error().text());
    if (loaded.value().created) base::logf("state: a new identity written to {}", o.state_path);
    else base::logf("state: identity read from {}", o.state_path);

    auto srv = std::make_shared<server::Obfs4Server>(loaded.value().state, o.accept, std::move(handler));
    auto [ctx, stop] = base::notify_context(base::Context::background());
    // Waited for on a condition variable, as the client does, rather than a
    // future: a future waits in a bare futex call, where ThreadSanitizer
    // holds back the signal that would end the wait.
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        base::Error err;
    };
    auto out = std::make_shared<Outcome>();
    base::spawn([](base::ContextPtr interrupted, std::shared_ptr<server::Obfs4Server> server_side,
                   cmd::ServerOptions opts, std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
        auto err = co_await serve_all(std::move(interrupted), std::move(server_side), opts);
        std::lock_guard guard(outcome->mu);
        outcome->err = std::move(err);
        outcome->done = true;
        outcome->cv.notify_all();
    }(ctx, srv, run, out));
    std::unique_lock lk(out->mu);
    out->cv.wait(lk, [&] { return out->done; });
    if (out->err) base::fatal(out->err.text());
    exit_now(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Errors are values everywhere below; what still throws (a failed
    // allocation, a broken promise) ends the program with its reason.
    try {
        return serve_main(argc, argv);
    } catch (const std::exception& e) {
        base::fatal(e.what());
    }
}
