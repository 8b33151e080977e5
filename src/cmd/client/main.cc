// corvane-client: parses the command line, arms the interrupt context and
// blocks in one mode until it ends.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "bridge/carrier.h"
#include "client/hop_client.h"
#include "client/hop_config.h"
#include "client/socks_client.h"
#include "cmd/client/options.h"
#include "cmd/client/pt_mode.h"
#include "pt/protocol.h"

namespace {

// Hopping mode: blocks until the interrupt context ends or the start fails.
base::Error run_hopping(const base::ContextPtr& ctx, const base::CancelFunc& stop, const client::HoppingConfig& cfg) {
    auto hop = client::new_hop_client(ctx, stop, cfg);
    auto [started, err] = hop->start();
    (void)started;  // only the error decides the exit status
    return err;
}

// SOCKS mode: blocks until the interrupt context ends or the start fails.
base::Error run_socks(const base::ContextPtr& ctx, bridge::Carrier carrier, const std::string& socks_addr,
                      const std::string& cert) {
    auto c = client::new_client(ctx, carrier, socks_addr, cert);
    auto [started, err] = c->start();
    (void)started;  // only the error decides the exit status
    return err;
}

// Every client costs a descriptor or two, and the soft limit a shell hands
// down (often 1024) is far below what the hard limit allows.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// Tasks may still be running on the executor thread; leaving through the
// static destructors would pull objects out from under them.
[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    base::flush_log();
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    auto prepared = cmd::prepare(std::vector<std::string>(argv, argv + argc));
    if (!prepared.ok()) base::fatal(prepared.error().text());
    const cmd::Startup& s = prepared.value();
    // Under Tor, standard output belongs to the transport protocol; only
    // -kcp carries over, each connection names its own bridge.
    if (pt::managed([](const std::string& name) -> std::optional<std::string> {
            const char* v = std::getenv(name.c_str());
            return v ? std::optional<std::string>(v) : std::nullopt;
        }))
        exit_now(cmd::run_managed(s.opts.carrier));
    base::logf("socksAddr: {}", s.socks_addr);
    raise_descriptor_limit();

    auto [ctx, stop] = base::notify_context(base::Context::background());

    base::Error err;
    if (s.opts.hopping_pt) {
        err = run_hopping(ctx, stop, cmd::hopping_config(s));
    } else {
        std::printf("KCP %s\n", s.opts.carrier == bridge::Carrier::kKcp ? "true" : "false");
        std::fflush(stdout);
        err = run_socks(ctx, s.opts.carrier, s.socks_addr, s.certs.front());
    }
    if (err) {
        std::fflush(stdout);
        base::fatal(err.text());
    }
    exit_now(0);
}
