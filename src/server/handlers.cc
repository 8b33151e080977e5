#include "server/handlers.h"

#include "base/log.h"
#include "base/tcp.h"
#include "server/relay.h"
#include "socks5/server.h"

namespace server {

StreamHandler forward_to(std::string target) {
    return [target = std::move(target)](base::StreamPtr stream) -> asio::awaitable<void> {
        auto dialed = co_await base::dial_tcp(base::Context::background(), "tcp", target);
        if (!dialed.ok()) {
            base::logf_folded("forward to {}: {}", target, dialed.error());
            stream->close();
            co_return;
        }
        co_await relay_both_ways(std::move(stream), base::StreamPtr(std::move(dialed).value()));
    };
}

StreamHandler socks_inside() {
    auto socks = std::make_shared<socks5::Server>();
    // Replies to BIND and UDP ASSOCIATE would name this address; it is only
    // reachable from the bridge itself, but CONNECT, the command that matters
    // through a chain, needs none.
    socks->bind_ip = "127.0.0.1";
    // A client can make one of these per connection: folded, like every
    // other line a peer can cause.
    socks->error_log = [](const std::string& line) { base::log_folded("socks inside a stream", line); };
    // A negotiation that stalls gives its stream up; a relay has no limit.
    socks->read_timeout = std::chrono::seconds(60);
    socks->write_timeout = std::chrono::seconds(60);
    return [socks](base::StreamPtr stream) -> asio::awaitable<void> { co_await socks->serveconn(std::move(stream)); };
}

}  // namespace server
