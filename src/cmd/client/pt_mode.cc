/*
 * Runs the client as a child process that talks to its parent over standard output. run_managed
 * lets pt::set_up_client work through the callbacks of a ClientHost, prints the lines that come
 * back, opens the listener, announces it and then serves under a context that a signal can end.
 * The proxy accepted during setup reaches the client through a local optional that one callback
 * fills, so setup has to finish before the client's configuration is built.
 */
#include "cmd/client/pt_mode.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "bridge/carrier.h"
#include "bridge/upstream_proxy.h"
#include "client/pt_client.h"
#include "pt/protocol.h"

namespace cmd {

namespace {

// Lines come from the main thread during setup and from the executor
// thread afterwards; the parent reads them one whole line at a time.
void print_line(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// An unset variable gives nullopt and one set to nothing gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

base::Error make_state_dir(const std::string& dir) {
    std::error_code ec;
    // The return value is false for a directory that already exists, which is no failure here, so
    // the error code decides.
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Error::make(ec.message());
    return {};
}

// A proxy we cannot go through is refused, never bypassed: KCP's datagrams
// cannot pass these proxies.
base::Error use_proxy(const std::string& url, bridge::Carrier carrier, std::optional<bridge::UpstreamProxy>& into) {
    auto proxy = bridge::parse_upstream_proxy(url);
    if (!proxy.ok()) return proxy.error();
    // Both checks come before the assignment, so a refused proxy leaves `into` as it was.
    if (base::Error err = bridge::upstream_proxy_fits(carrier)) return err;
    into = proxy.value();
    return {};
}

// The parent closes our standard input to end us; a read error counts as
// the same end.
void watch_stdin(base::CancelFunc stop) {
    // The thread is detached because it may sit in read for the whole run; it owns its copy of
    // `stop`.
    std::thread([stop = std::move(stop)] {
        char buf[256];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            // Input bytes are discarded and an interrupted read is retried; a return of 0 or
            // another error leaves the loop.
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
        base::log_line("standard input closed: exiting");
        stop();
    }).detach();
}

}  // namespace

int run_managed(bridge::Carrier carrier) {
    std::optional<bridge::UpstreamProxy> proxy;
    pt::ClientHost host{env_value, make_state_dir,
                        [&](const std::string& url) { return use_proxy(url, carrier, proxy); }};
    pt::ClientSetup setup = pt::set_up_client(host);
    for (const auto& line : setup.lines) print_line(line);
    if (setup.failed) return 1;

    if (!setup.serves) {
        for (const auto& line : pt::method_lines(setup.transports, std::string())) print_line(line);
        base::log_line("no transport this program serves was asked for");
        return 1;
    }

    client::PtClientConfig cfg;
    cfg.carrier = carrier;
    cfg.pt_line = print_line;
    cfg.upstream_proxy = proxy;
    client::PtClient pt_client(cfg);
    auto listening = pt_client.listen();
    // The result is passed on whole and printed before it is tested, so a failed listen is also
    // answered with method lines.
    for (const auto& line : pt::method_lines(setup.transports, listening)) print_line(line);
    if (!listening.ok()) return 1;
    base::logf("[+] Starting socks5 proxy for Tor at {}", listening.value());

    auto [ctx, stop] = base::notify_context(base::Context::background(), {SIGINT, SIGTERM});
    if (setup.exit_on_stdin_close) watch_stdin(stop);
    if (auto err = pt_client.serve(ctx)) {
        print_line(pt::log_line(pt::Severity::kError, err.text()));
        base::log_line(err.text());
        return 1;
    }
    return 0;
}

}  // namespace cmd
