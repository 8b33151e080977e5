// The server's lifecycle: listening, the accept loop and its retry schedule,
// and the registry of listeners and relayed connections.
#include "socks5/server.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/runtime.h"
#include "base/tcp.h"
#include "base/text.h"

namespace socks5 {

using namespace std::chrono_literals;

namespace {

// Failures that pass: descriptors run out, or a handshake timed out in the
// kernel. Retrying at once would spin, so the loop backs off.
bool temporary_accept(const std::error_code& ec) {
    // By number: Asio's own system category does not map onto std::errc.
    const auto& cat = ec.category();
    if (cat != asio::system_category() && cat != std::system_category() && cat != std::generic_category()) return false;
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ETIMEDOUT;
}

// `placement` counts the connection on its thread until it ends.
asio::awaitable<void> serve_one(std::shared_ptr<Server> server, base::StreamPtr conn,
                                std::shared_ptr<base::Placement> placement) {
    co_await server->serveconn(std::move(conn));
    placement.reset();
}

}  // namespace

asio::awaitable<base::Error> Server::listen_and_serve() {
    if (in_shutting_down()) co_return ErrServerClosed();
    std::string addr = address.empty() ? "0.0.0.0:1080" : address;
    if (bind_ip.empty()) {
        bind_ip = "localhost";
    } else if (bind_ip == "0.0.0.0" || bind_ip == "::") {
        // BIND and UDP ASSOCIATE replies name this address: a client cannot
        // send to the wildcard.
        co_return base::Error::make("socks: server bindIP shouldn't be zero");
    }
    auto l = co_await TcpListener::listen(addr);
    if (!l.ok()) co_return l.error();
    l.value()->spread_across_threads();
    co_return co_await serve(l.value());
}

asio::awaitable<base::Error> Server::serve(std::shared_ptr<Listener> l) {
    auto self = shared_from_this();
    auto handle = std::make_shared<ListenerHandle>(ListenerHandle{l});
    // A server that is shutting down does not start serving again.
    if (!track_listener(handle, true)) co_return ErrServerClosed();
    struct Untrack {
        Server* s;
        std::shared_ptr<ListenerHandle> h;
        ~Untrack() { s->track_listener(h, false); }
    } untrack{this, handle};

    // Lives as long as this call: a run of failures far apart still waits 1s.
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        Accepted a = co_await l->accept();
        if (a.conn) {
            // The connection runs on the thread its stream belongs to, for
            // good: its reads, writes and timers complete there.
            auto ex = a.conn->executor();
            base::spawn_on(ex, serve_one(self, std::move(a.conn), std::move(a.placement)));
            continue;
        }
        if (!a.err) a.err = base::Error::make("accept returned no connection");
        if (get_done_chan()->closed()) co_return ErrServerClosed();
        if (temporary_accept(a.sys)) {
            delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
            logf("socks: Accept error: {}, retrying in {}", a.err, base::duration_text(delay));
            timer.expires_after(delay);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        co_return a.err;
    }
}

void Server::close() {
    is_shutdown.store(1);
    get_done_chan()->close();
    std::vector<std::shared_ptr<ListenerHandle>> ls;
    std::vector<base::StreamPtr> cs;
    {
        std::lock_guard lk(mu);
        if (listeners) ls.assign(listeners->begin(), listeners->end());
        if (active_conn) cs.assign(active_conn->begin(), active_conn->end());
    }
    // Listeners belong to the process executor's thread and each connection
    // to its own: the listeners close first, then each connection where it lives.
    asio::post(base::executor(), [ls = std::move(ls), cs = std::move(cs)]() mutable {
        for (const auto& h : ls) h->listener->close();
        for (auto& c : cs) {
            auto ex = c->executor();
            asio::post(ex, [c = std::move(c)] { c->close(); });
        }
    });
}

bool Server::track_listener(const std::shared_ptr<ListenerHandle>& h, bool add) {
    std::lock_guard lk(mu);
    if (!listeners) listeners = std::make_unique<std::set<std::shared_ptr<ListenerHandle>>>();
    if (add) {
        if (in_shutting_down()) return false;
        listeners->insert(h);
    } else {
        listeners->erase(h);
    }
    return true;
}

void Server::track_conn(const base::StreamPtr& c, bool add) {
    std::lock_guard lk(mu);
    if (!active_conn) active_conn = std::make_unique<std::set<base::StreamPtr>>();
    if (add) active_conn->insert(c);
    else active_conn->erase(c);
}

std::shared_ptr<DoneSignal> Server::get_done_chan() {
    std::lock_guard lk(mu);
    if (!done_ch) done_ch = std::make_shared<DoneSignal>();
    return done_ch;
}

ContextDialFunc Server::context_dial(const Request& req) const {
    if (!dial_with_credentials || !req.credentials) return dial_context;
    // Bound by value: the request belongs to the connection task.
    return [dial = dial_with_credentials, creds = *req.credentials](base::ContextPtr ctx, std::string network,
                                                                    std::string target) {
        return dial(std::move(ctx), std::move(network), std::move(target), creds);
    };
}

base::DialFunc Server::dial_fn() const {
    if (dial) return dial;
    return [](std::string network, std::string target) -> asio::awaitable<base::Result<base::StreamPtr>> {
        auto r = co_await base::dial_tcp(base::Context::background(), network, target);
        if (!r.ok()) co_return r.error();
        co_return base::StreamPtr(std::move(r.value()));
    };
}

}  // namespace socks5
