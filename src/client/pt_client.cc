/*
 * Runs a local SOCKS server whose dials each take their bridge from the connection's own
 * credentials. The constructor wires the server's callbacks: credentials are checked during the
 * handshake and parsed again for the dial, whose result goes out through pt_line when one is set.
 * listen() stores the listener that serve() hands to a spawned task, so it must come first.
 * serve() then blocks its caller on a shared Outcome until that task or the context ends.
 */
#include "client/pt_client.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/runtime.h"
#include "bridge/dialer.h"
#include "client/socks_client.h"
#include "pt/args.h"
#include "pt/protocol.h"
#include "socks5/server.h"

namespace client {

namespace {

using LineFunc = std::function<void(const std::string&)>;

// Serves both the handshake check and the dial itself, so the two accept exactly the same
// arguments. A parse failure and a dialer failure get the same prefix.
base::Result<std::shared_ptr<bridge::Dialer>> dialer_for(const socks5::Credentials& creds) {
    auto args = pt::parse_args(pt::socks5_args_text(creds.user, creds.password));
    if (!args.ok()) return base::wrapf(args.error(), "bridge arguments: {}", args.error());
    auto d = bridge::new_dialer_from_args(args.value());
    if (!d.ok()) return base::wrapf(d.error(), "bridge arguments: {}", d.error());
    return d;
}

// A coroutine of its own, so that everything it needs lives in its frame.
asio::awaitable<base::Result<base::StreamPtr>> dial_bridge(bridge::Carrier carrier,
                                                           std::optional<bridge::UpstreamProxy> proxy, LineFunc pt_line,
                                                           base::ContextPtr ctx, std::string network,
                                                           std::string address, socks5::Credentials creds) {
    auto d = dialer_for(creds);
    // The handshake already checked them; this is the same text again.
    if (!d.ok()) co_return d.error();
    d.value()->tcp.timeout = kCarrierConnectLimit;
    // The proxy is moved away here, so the test below reads the dialer's member instead of the
    // parameter.
    d.value()->upstream_proxy = std::move(proxy);
    // Behind a proxy the carrier is TCP: the setup refused KCP with one.
    if (!d.value()->upstream_proxy)
        d.value()->carrier_dial = bridge::carrier_dial(
            carrier, [](const std::string& to) { base::logf("Dialing kcp://{}", to); });
    // address is not moved, because both status lines and the error text below still use it.
    auto conn = co_await d.value()->dial_abandonable(std::move(ctx), network, address);
    if (conn.ok()) {
        if (pt_line) pt_line(pt::status_line(address, std::nullopt));
        co_return conn;
    }
    if (pt_line) pt_line(pt::status_line(address, conn.error().text()));
    // The server logs it (and so sends the LOG line) with the bridge named.
    co_return base::wrapf(conn.error(), "obfs4 dial to {} failed: {}", address, conn.error());
}

}  // namespace

// Builds a whole dialer just to learn its error and drops it at once; the dial later starts again
// from the credentials.
base::Error check_bridge_args(const socks5::Credentials& creds) { return dialer_for(creds).error(); }

PtClient::PtClient(PtClientConfig cfg) : cfg_(std::move(cfg)) {
    server_ = std::make_shared<socks5::Server>();
    server_->address = cfg_.listen_addr;
    server_->bind_ip = "127.0.0.1";
    // Method 02 alone: a connection that offers no arguments is answered
    // "no acceptable methods".
    server_->authenticators[socks5::kUsernamePassword] = std::make_shared<socks5::UserPassAuthenticator>(
        check_bridge_args);
    server_->check_socks4_user_id = check_bridge_args;
    // Captures copies of the settings instead of this, so a dial still running after serve() has
    // returned does not depend on the PtClient.
    server_->dial_with_credentials = [carrier = cfg_.carrier, proxy = cfg_.upstream_proxy, pt_line = cfg_.pt_line](
                                         base::ContextPtr ctx, std::string network, std::string address,
                                         socks5::Credentials creds) {
        return dial_bridge(carrier, proxy, pt_line, std::move(ctx), std::move(network), std::move(address),
                           std::move(creds));
    };
    server_->error_log = [pt_line = cfg_.pt_line](const std::string& line) {
        base::log_line(line);
        if (pt_line) pt_line(pt::log_line(pt::Severity::kWarning, line));
    };
}

PtClient::~PtClient() = default;

base::Result<std::string> PtClient::listen() {
    auto l = base::block_on(socks5::TcpListener::listen(cfg_.listen_addr));
    if (!l.ok()) return l.error();
    listener_ = l.value();
    // Read from the listener and not from cfg_, because the default address ends in port 0, which
    // leaves the choice of port to the system.
    return listener_->addr().text();
}

namespace {

// Shared by the serving task, the context callback and the waiting thread. Each holds its own
// reference, so a late task can still write here after serve() has returned. mu guards ended and
// err.
struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    base::Error err;
};

asio::awaitable<void> serve_task(std::shared_ptr<socks5::Server> srv, std::shared_ptr<socks5::TcpListener> l,
                                 std::shared_ptr<Outcome> out) {
    base::Error err = co_await srv->serve(l);
    std::lock_guard lk(out->mu);
    // A server that stops without an error still reports one, which lets the caller tell it from
    // an ended context.
    out->err = err ? err : base::Error::make("socks server stopped serving");
    out->ended = true;
    out->cv.notify_all();
}

}  // namespace

base::Error PtClient::serve(const base::ContextPtr& ctx) {
    auto out = std::make_shared<Outcome>();
    base::spawn(serve_task(server_, listener_, out));
    // Sets ended but leaves err alone, so an ended context comes back as no error unless the task
    // had already stored one.
    uint64_t reg = ctx->on_done([out] {
        std::lock_guard lk(out->mu);
        out->ended = true;
        out->cv.notify_all();
    });
    std::unique_lock lk(out->mu);
    // The predicate covers spurious wakeups and an end signalled before the wait began.
    out->cv.wait(lk, [&] { return out->ended; });
    base::Error err = out->err;
    // The callback locks mu too, so the lock is released before the registration is removed; a
    // callback running at that moment can then finish.
    lk.unlock();
    ctx->remove(reg);
    return err;
}

}  // namespace client
