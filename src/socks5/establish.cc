// The commands: CONNECT through the dial function, BIND and UDP ASSOCIATE on
// bind_ip. Each sends the replies its outcome calls for, and closes whatever
// it opened and does not hand back. SOCKS4 and SOCKS5 run the same commands;
// a Dialect holds what the two versions answer and check differently.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/tcp.h"
#include "base/text.h"
#include "socks5/server.h"

namespace socks5 {

namespace {

base::Error write_failed(uint8_t ver, const base::StreamPtr& client, const base::Error& err) {
    return OpError{ver, "write", client->remote_addr(), "\"process request\"", err}.err();
}

asio::awaitable<base::Error> reply(const base::StreamPtr& client, uint8_t ver, uint8_t rep, AddressPtr addr) {
    // A named value, not a braced temporary inside the co_await: g++ 12
    // destroys such temporaries twice.
    Reply r{ver, rep, 0, std::move(addr)};
    co_return co_await send_reply(*client, r);
}

const base::Error& ErrClientGone() {
    static const base::Error& e = base::named_error(
        base::Error::make("socks bind: the client closed its connection while waiting for the peer"));
    return e;
}

// One incoming connection, or the end of the wait because the client left.
// Data from the client does not end the wait: it is left unread for the
// relay, and a live client that talks is no client that has gone.
asio::awaitable<base::Result<base::StreamPtr>> accept_peer(TcpListener& l, const base::StreamPtr& client) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (l.accept() || client->wait_hangup());
    if (first.index() == 1) co_return ErrClientGone();
    Accepted a = std::move(std::get<0>(first));
    if (!a.conn) co_return a.err;
    co_return a.conn;
}

// bind_ip with port 0, as the system resolves it for TCP.
asio::awaitable<base::Result<std::shared_ptr<TcpListener>>> bind_listener(const Server& s,
                                                                          const base::StreamPtr& client, uint8_t ver,
                                                                          uint8_t fail_rep, base::Error& reply_err) {
    std::string text = base::join_host_port(s.bind_ip, "0");
    auto ep = co_await TcpListener::resolve(text);
    if (!ep.ok()) co_return ep.error();
    auto l = TcpListener::listen_on(co_await asio::this_coro::executor, ep.value(), text);
    if (!l.ok()) reply_err = co_await reply(client, ver, fail_rep, default_reply_address());
    co_return l;
}

// Ends the dial's context once the client hangs up. Never completes by
// itself: the dial's end cancels it.
asio::awaitable<void> cancel_on_hangup(base::StreamPtr client, base::CancelFunc cancel) {
    co_await client->wait_hangup();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    cancel();
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The dial of a CONNECT, given up when the client leaves first.
asio::awaitable<base::Result<base::StreamPtr>> dial_for(const Server& s, const base::StreamPtr& client,
                                                        const Request& req) {
    std::string target = req.address->text();
    ContextDialFunc dial = s.context_dial(req);
    if (!dial) co_return co_await s.dial_fn()("tcp", std::move(target));
    using namespace asio::experimental::awaitable_operators;
    auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
    auto dialing = dial(ctx, "tcp", std::move(target));
    auto watching = cancel_on_hangup(client, cancel);
    auto first = co_await (std::move(dialing) || std::move(watching));
    cancel();
    if (first.index() == 1) co_return base::Error::make("socks: the client left during the dial");
    co_return std::move(std::get<0>(first));
}

struct CloseListener {
    std::shared_ptr<TcpListener> l;
    ~CloseListener() { l->close(); }
};

}  // namespace

struct Server::Dialect {
    uint8_t version;
    uint8_t granted;
    uint8_t unreachable;  // a CONNECT whose dial failed
    uint8_t not_allowed;  // a CONNECT the dial refused by rule (ErrNotAllowed)
    uint8_t failed;       // any other failure of a command
    uint8_t unsupported;  // a command this version does not have
    bool udp_associate;
    // SOCKS4 replies carry an IPv4 address only, and its BIND names the
    // expected peer by an IPv4 address.
    bool ipv4_only;
    // Why the connection to a BIND port from `from` is not the one the
    // request announced, or no error when it is.
    base::Error (*unexpected_peer)(const std::string& from, const Address& peer, const Request& req);
};

const Server::Dialect Server::kSocks5{
    kVersion5,
    kSuccessed,
    kHostUnreachable,
    kConnectionNotAllowed,
    kGeneralSocksServerFailure,
    kCommandNotSupported,
    true,
    false,
    // The request names the expected peer exactly as its address prints.
    [](const std::string& from, const Address&, const Request& req) {
        if (from == req.address->text()) return base::Error();
        return base::errorf("socks5 bind: connection from {} is not the expected peer {}", from, req.address->text());
    },
};

const Server::Dialect Server::kSocks4{
    kVersion4,
    kGranted,
    kRejected,
    kRejected,
    kRejected,
    kRejected,
    false,
    true,
    // SOCKS4 checks the peer's IP only; its port is its own business.
    [](const std::string& from, const Address& peer, const Request& req) {
        if (peer.address == req.address->address) return base::Error();
        return base::errorf("socks4 bind: connection from {} is not from the expected peer {}", from, req.text());
    },
};

asio::awaitable<base::Result<Established>> Server::establish(base::StreamPtr client, const Negotiated& neg) {
    const Dialect& d = neg.version == kVersion4 ? kSocks4 : kSocks5;
    const Request& req = neg.request;
    // The SOCKS5 request carries a VER of its own, which the greeting's did not vouch for.
    if (req.ver != d.version) co_return version_error(req.ver);
    switch (req.cmd) {
        case kConnect: co_return co_await connect(client, req, d);
        case kBind: co_return co_await bind(client, req, d);
        case kUdpAssociate:
            if (d.udp_associate) co_return co_await udp_associate(client, req);
            break;
        default: break;
    }
    if (auto w = co_await reply(client, d.version, d.unsupported, default_reply_address()))
        co_return write_failed(d.version, client, w);
    co_return OpError{d.version, "", client->remote_addr(), "\"process request\"", command_error(req.cmd)}.err();
}

asio::awaitable<base::Result<Established>> Server::connect(base::StreamPtr client, const Request& req,
                                                           const Dialect& d) {
    auto dialed = co_await dial_for(*this, client, req);
    if (dialed.ok() && !dialed.value()) dialed = base::Error::make("dial returned no connection");
    if (!dialed.ok()) {
        uint8_t rep = base::is(dialed.error(), ErrNotAllowed()) ? d.not_allowed : d.unreachable;
        if (auto w = co_await reply(client, d.version, rep, default_reply_address()))
            co_return write_failed(d.version, client, w);
        co_return dialed.error();
    }
    auto conn = dialed.value();
    // The reply names the far end of what was dialed, not its local end.
    // SOCKS4 clients ignore that address: there it is 0.0.0.0:0 when the far
    // end does not fit the form.
    AddressPtr shown = default_reply_address();
    auto far = parse_address(conn->remote_addr().text());
    if (far.ok() && (!d.ipv4_only || far.value()->atype == kIpv4Address)) {
        shown = far.value();
    } else if (!d.ipv4_only) {
        auto w = co_await reply(client, d.version, d.failed, default_reply_address());
        conn->close();
        co_return w ? write_failed(d.version, client, w) : far.error();
    }
    if (auto w = co_await reply(client, d.version, d.granted, shown)) {
        conn->close();
        co_return write_failed(d.version, client, w);
    }
    co_return Established{conn, nullptr};
}

asio::awaitable<base::Result<Established>> Server::bind(base::StreamPtr client, const Request& req, const Dialect& d) {
    base::Error w;
    if (d.ipv4_only && req.address->atype != kIpv4Address) {
        if ((w = co_await reply(client, d.version, d.failed, default_reply_address())))
            co_return write_failed(d.version, client, w);
        co_return base::errorf("socks4 bind: the expected peer must be an IPv4 address, not {}", req.text());
    }
    auto ln = co_await bind_listener(*this, client, d.version, d.failed, w);
    if (w) co_return write_failed(d.version, client, w);
    if (!ln.ok()) co_return ln.error();
    // One connection at most; the port closes whichever way this ends.
    CloseListener guard{ln.value()};
    auto& listener = *ln.value();

    auto here = parse_address(listener.addr().text());
    if (!here.ok()) co_return here.error();
    w = co_await reply(client, d.version, d.granted, here.value());
    if (base::is(w, ErrSocks4NotIpv4())) {
        // bind_ip is IPv6: the SOCKS4 reply has no room for it.
        if ((w = co_await reply(client, d.version, d.failed, default_reply_address())))
            co_return write_failed(d.version, client, w);
        co_return ErrSocks4NotIpv4();
    }
    if (w) co_return write_failed(d.version, client, w);

    auto peer = co_await accept_peer(listener, client);
    if (!peer.ok()) {
        if (base::is(peer.error(), ErrClientGone())) co_return peer.error();
        if ((w = co_await reply(client, d.version, d.failed, here.value())))
            co_return write_failed(d.version, client, w);
        co_return peer.error();
    }
    auto conn = peer.value();
    std::string from = conn->remote_addr().text();
    auto peer_addr = parse_address(from);
    base::Error refusal = peer_addr.ok() ? d.unexpected_peer(from, *peer_addr.value(), req) : peer_addr.error();
    if (refusal) {
        w = co_await reply(client, d.version, d.failed, here.value());
        conn->close();
        if (w) co_return write_failed(d.version, client, w);
        co_return refusal;
    }
    if ((w = co_await reply(client, d.version, d.granted, peer_addr.value()))) {
        conn->close();
        co_return write_failed(d.version, client, w);
    }
    co_return Established{conn, nullptr};
}

asio::awaitable<base::Result<Established>> Server::udp_associate(base::StreamPtr client, const Request& req) {
    auto where = parse_address(base::join_host_port(bind_ip, "0"));
    if (!where.ok()) co_return where.error();
    auto ep = co_await where.value()->udp_addr();
    if (!ep.ok()) co_return ep.error();

    auto sock = std::make_shared<asio::ip::udp::socket>(co_await asio::this_coro::executor);
    std::error_code ec;
    sock->open(ep->protocol(), ec);
    if (!ec) sock->bind(ep.value(), ec);
    if (ec) {
        base::Error open_err = base::errorf("listen udp {}: bind: {}", base::endpoint_text(base::unmapped(*ep)),
                                            base::error_text(ec));
        sock->close(ec);
        if (auto w = co_await reply(client, req.ver, kGeneralSocksServerFailure, default_reply_address()))
            co_return write_failed(req.ver, client, w);
        co_return open_err;
    }
    auto local = sock->local_endpoint(ec);
    auto here = parse_address(base::endpoint_text(base::unmapped(local)));
    if (!here.ok()) {
        sock->close(ec);
        co_return here.error();
    }
    // The client sends its datagrams to this address.
    if (auto w = co_await reply(client, req.ver, kSuccessed, here.value())) {
        sock->close(ec);
        co_return write_failed(req.ver, client, w);
    }
    co_return Established{nullptr, sock};
}

}  // namespace socks5
