#include "server/handlers.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/tcp.h"
#include "base/text.h"
#include "obfs4/frames.h"
#include "server/relay.h"
#include "socks5/common.h"
#include "socks5/server.h"

namespace server {

namespace {

// A frame that fails to open, or one the client's end cuts in half, is
// someone tampering with the stream or a broken client: worth a line. Resets
// and the like are the network's. Only the obfs4 side can end inside a
// frame: a TCP target's end is always a clean one.
void log_bad_frames(const std::string& source, const base::Error& err) {
    if (base::is(err, obfs4::ErrTagMismatch()) || base::is(err, obfs4::ErrFrameLength()) ||
        base::is(err, obfs4::ErrPacket()) || base::is(err, base::ErrUnexpectedEOF()))
        base::logf_folded("stream from {} ended: {}", source, err);
}

// Every dial toward a target gives up after kForwardDialLimit, whatever `ctx`
// allows.
asio::awaitable<base::Result<std::shared_ptr<base::TcpStream>>> dial_limited(base::ContextPtr ctx, std::string address,
                                                                             asio::any_io_executor ex) {
    auto [limited, release] = base::Context::with_timeout(std::move(ctx), kForwardDialLimit, ex);
    auto conn = co_await base::dial_tcp(limited, "tcp", address);
    release();
    co_return conn;
}

// The first address `target` resolves to that the rules allow, dialed.
asio::awaitable<base::Result<base::StreamPtr>> dial_allowed(base::ContextPtr ctx, std::string target,
                                                            bool allow_private) {
    std::string host, port;
    if (!base::split_host_port(target, host, port))
        co_return base::errorf("address {}: missing port in address", target);
    const auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                         asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return base::errorf("lookup {}: {}", host, base::error_text(ec));
    // Checked on what was resolved, and that very address dialed: a name
    // cannot point elsewhere between the check and the connect.
    for (const auto& r : results) {
        const auto ip = r.endpoint().address();
        if (!allow_private && is_private_address(ip)) continue;
        auto conn = co_await dial_limited(ctx, base::join_host_port(ip.to_string(), port), ex);
        if (!conn.ok()) co_return conn.error();
        co_return base::StreamPtr(std::move(conn).value());
    }
    co_return base::wrapf(socks5::ErrNotAllowed(), "{}: {} is at a private address", socks5::ErrNotAllowed(), target);
}

}  // namespace

bool is_private_address(const asio::ip::address& a) {
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return is_private_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
        const auto b = v6.to_bytes();
        return v6.is_loopback() || v6.is_unspecified() || v6.is_multicast() || (b[0] & 0xfe) == 0xfc ||
               (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
    }
    const auto b = a.to_v4().to_bytes();
    return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 100 && (b[1] & 0xc0) == 64) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           b[0] >= 224;
}

StreamHandler forward_to(std::string target) {
    return [target = std::move(target)](base::StreamPtr stream) -> asio::awaitable<void> {
        auto dialed = co_await dial_limited(base::Context::background(), target, stream->executor());
        if (!dialed.ok()) {
            if (base::is(dialed.error(), base::ErrDeadlineExceeded()))
                base::logf_folded("forward to {}: no answer within {}: {}", target,
                                  base::duration_text(kForwardDialLimit), dialed.error());
            else base::logf_folded("forward to {}: {}", target, dialed.error());
            stream->close();
            co_return;
        }
        // Named first: g++ 12 destroys temporaries built inside a co_await
        // expression twice.
        base::StreamPtr to_target = std::move(dialed).value();
        RelayFailure failed = [source = stream->remote_addr().text()](const base::Error& err) {
            log_bad_frames(source, err);
        };
        co_await relay_both_ways(std::move(stream), std::move(to_target), std::move(failed));
    };
}

StreamHandler socks_inside(bool allow_private) {
    auto socks = std::make_shared<socks5::Server>();
    socks->dial_context = [allow_private](base::ContextPtr ctx, std::string, std::string target) {
        return dial_allowed(std::move(ctx), std::move(target), allow_private);
    };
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
