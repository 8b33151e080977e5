#include "bridge/dialer.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <tuple>

#include "base/runtime.h"
#include "base/tcp.h"
#include "base/text.h"
#include "obfs4/base64.h"

namespace bridge {

namespace {

constexpr size_t kNodeIdLength = std::tuple_size_v<obfs4::NodeId>;
constexpr size_t kPublicKeyLength = std::tuple_size_v<obfs4::Key32>;

}  // namespace

const base::Error& ErrCannotDial() {
    static const base::Error& e = base::named_error(base::Error::make("cannot dial"));
    return e;
}

std::string pack_cert(const obfs4::NodeId& node_id, const obfs4::Key32& public_key) {
    std::array<uint8_t, kCertLength> raw;
    std::copy(node_id.begin(), node_id.end(), raw.begin());
    std::copy(public_key.begin(), public_key.end(), raw.begin() + kNodeIdLength);
    return obfs4::base64_raw_encode(raw);
}

base::Result<Cert> unpack_cert(std::string_view cert) {
    size_t decoded_len = obfs4::base64_raw_decoded_len(cert.size());
    if (decoded_len != kCertLength) return base::errorf("cert length {} is invalid", decoded_len);
    auto decoded = obfs4::base64_raw_decode(cert);
    if (!decoded.ok()) return decoded.error();
    const auto& raw = decoded.value();
    // Line breaks count towards the length check but decode to nothing, so
    // the data can still come up short here.
    if (raw.size() < kNodeIdLength)
        return base::errorf("cert decodes to {} bytes, fewer than the {}-byte node id", raw.size(), kNodeIdLength);
    size_t key_len = raw.size() - kNodeIdLength;
    if (key_len != kPublicKeyLength) return base::errorf("ntor: Invalid Curve25519 public key length: {}", key_len);
    Cert out;
    std::copy(raw.begin(), raw.begin() + kNodeIdLength, out.node_id.begin());
    std::copy(raw.begin() + kNodeIdLength, raw.end(), out.public_key.begin());
    return out;
}

base::Result<std::shared_ptr<Dialer>> new_dialer_from_cert(std::string_view cert) {
    auto parts = unpack_cert(cert);
    if (!parts.ok()) return parts.error();
    auto d = std::make_shared<Dialer>();
    d->node_id = parts->node_id;
    d->public_key = parts->public_key;
    return d;
}

base::Result<std::shared_ptr<Dialer>> new_dialer_from_args(const obfs4::PtArgs& args) {
    auto value = [&](const char* key) -> const std::string* {
        auto it = args.find(key);
        return it == args.end() || it->second.empty() ? nullptr : &it->second.front();
    };
    const std::string* cert = value("cert");
    if (!cert) return base::Error::make("missing argument 'cert'");
    const std::string* iat = value("iat-mode");
    if (!iat) return base::Error::make("missing argument 'iat-mode'");
    auto mode = obfs4::parse_iat_mode(*iat);
    if (!mode.ok()) return mode.error();
    auto d = new_dialer_from_cert(*cert);
    if (!d.ok()) return d.error();
    d.value()->iat_mode = mode.value();
    return d;
}

const obfs4::PtArgs& Dialer::pt_args() {
    std::call_once(pt_args_once_, [this] {
        pt_args_["node-id"] = {base::hex(node_id.data(), node_id.size())};
        pt_args_["public-key"] = {base::hex(public_key.data(), public_key.size())};
        pt_args_["iat-mode"] = {std::to_string(static_cast<int>(iat_mode))};
        pt_args_["cert"] = {pack_cert(node_id, public_key)};
    });
    return pt_args_;
}

namespace {

// A connect with the dialer's settings under ctx.
asio::awaitable<base::Result<std::shared_ptr<base::TcpStream>>> connect(const TcpSettings& settings,
                                                                        base::ContextPtr ctx, std::string network,
                                                                        std::string address) {
    base::CancelFunc cancel;
    // The timer lives on the dialing connection's own thread.
    if (settings.timeout)
        std::tie(ctx, cancel) = base::Context::with_timeout(ctx, *settings.timeout, co_await asio::this_coro::executor);
    auto conn = co_await base::dial_tcp(ctx, network, address);
    if (cancel) cancel();
    // Without it the stream would fail only when the kernel gives up on its
    // retransmissions, many minutes on.
    if (conn.ok() && settings.user_timeout.count() > 0) (void)conn.value()->set_user_timeout(settings.user_timeout);
    co_return conn;
}

}  // namespace

asio::awaitable<base::Result<base::StreamPtr>> Dialer::dial(std::string network, std::string address,
                                                            const base::DialFunc& fn) {
    if (upstream_proxy && carrier_dial) co_return ErrProxyNeedsTcp();
    std::call_once(factory_once_, [this] {
        auto f = obfs4::ClientFactory::make();
        if (f.ok()) client_factory_ = f.value();
        else factory_err_ = f.error();
    });
    if (!client_factory_) co_return factory_err_;
    // Made on every dial: each dial gets a session key of its own, and a
    // bad IAT mode is refused before any connection is opened.
    auto args = client_factory_->make_args(node_id, public_key, iat_mode);
    if (!args.ok()) co_return args.error();
    // Without a carrier dial, fn is the TCP connect (watched, perhaps):
    // behind a proxy it reaches the proxy, and the proxy the bridge.
    if (upstream_proxy) {
        base::DialFunc via = via_upstream_proxy(*upstream_proxy, fn);
        co_return co_await client_factory_->dial(std::move(network), std::move(address), via, std::move(args.value()));
    }
    co_return co_await client_factory_->dial(std::move(network), std::move(address), fn, std::move(args.value()));
}

asio::awaitable<base::Result<base::StreamPtr>> Dialer::dial(std::string network, std::string address) {
    base::DialFunc tcp_dial = [this](std::string net,
                                     std::string addr) -> asio::awaitable<base::Result<base::StreamPtr>> {
        auto conn = co_await connect(tcp, base::Context::background(), std::move(net), std::move(addr));
        // The cause is kept as text only: callers test for ErrCannotDial.
        if (!conn.ok()) co_return base::wrapf(ErrCannotDial(), "{}: {}", ErrCannotDial(), conn.error());
        co_return base::StreamPtr(std::move(conn.value()));
    };
    co_return co_await dial(std::move(network), std::move(address), carrier_dial ? carrier_dial : tcp_dial);
}

asio::awaitable<base::Result<base::StreamPtr>> Dialer::dial_context(base::ContextPtr ctx, std::string network,
                                                                    std::string address) {
    base::DialFunc tcp_dial = [this, ctx](std::string net,
                                          std::string addr) -> asio::awaitable<base::Result<base::StreamPtr>> {
        auto conn = co_await connect(tcp, ctx, std::move(net), std::move(addr));
        if (!conn.ok()) co_return conn.error();
        co_return base::StreamPtr(std::move(conn.value()));
    };
    co_return co_await dial(std::move(network), std::move(address), carrier_dial ? carrier_dial : tcp_dial);
}

namespace {

// What a dial_abandonable keeps between its carrier dial and its end.
struct Abandonable {
    base::StreamPtr conn;
    bool finished = false;
};

}  // namespace

asio::awaitable<base::Result<base::StreamPtr>> Dialer::dial_abandonable(base::ContextPtr ctx, std::string network,
                                                                        std::string address) {
    auto state = std::make_shared<Abandonable>();
    base::DialFunc tcp_dial = [this, ctx](std::string net,
                                          std::string addr) -> asio::awaitable<base::Result<base::StreamPtr>> {
        auto conn = co_await connect(tcp, ctx, std::move(net), std::move(addr));
        if (!conn.ok()) co_return base::wrapf(ErrCannotDial(), "{}: {}", ErrCannotDial(), conn.error());
        co_return base::StreamPtr(std::move(conn.value()));
    };
    const base::DialFunc& inner = carrier_dial ? carrier_dial : tcp_dial;
    base::DialFunc watched = [&inner, ctx, state](std::string net,
                                                  std::string addr) -> asio::awaitable<base::Result<base::StreamPtr>> {
        auto conn = co_await inner(std::move(net), std::move(addr));
        if (!conn.ok() || !conn.value()) co_return conn;
        // A carrier that does not look at ctx (KCP) may come back after the
        // caller has gone: nobody would read what its handshake made.
        if (ctx->done()) {
            conn.value()->close();
            co_return ctx->err();
        }
        state->conn = conn.value();
        co_return conn;
    };
    // The context may end on another thread; the carrier belongs to the
    // dialing connection's thread, and once the dial has returned it is the
    // caller's.
    auto here = co_await asio::this_coro::executor;
    uint64_t reg = ctx->on_done([state, here] {
        asio::post(here, [state] {
            if (!state->finished && state->conn) state->conn->close();
        });
    });
    auto out = co_await dial(std::move(network), std::move(address), watched);
    state->finished = true;
    ctx->remove(reg);
    if (!out.ok() && ctx->done() && !base::is(out.error(), ctx->err()))
        co_return base::wrapf(ctx->err(), "{}: {}", ctx->err(), out.error());
    co_return out;
}

}  // namespace bridge
