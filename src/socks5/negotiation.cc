// One client connection from its first octet to the end of its relay: time
// limits, version, methods, the request, and the hand-over to a relay.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "socks5/server.h"

namespace socks5 {

namespace {

asio::awaitable<base::Error> write_all(base::Stream& out, std::span<const uint8_t> b) {
    auto w = co_await out.write(b);
    co_return w.error();
}

}  // namespace

asio::awaitable<base::Error> send_reply(base::Stream& out, const Reply& r) {
    auto msg = buf_pool().get();
    if (r.ver != kVersion5 && r.ver != kVersion4) co_return version_error(r.ver);
    if (!r.address) co_return base::Error::make("socks reply without an address");
    if (r.ver == kVersion5) {
        msg->insert(msg->end(), {r.ver, r.rep, r.rsv});
        if (auto err = r.address->append_bytes(*msg, kVersion5)) co_return err;
    } else {
        if (r.address->atype != kIpv4Address) co_return ErrSocks4NotIpv4();
        // 00, REP, then DSTPORT and DSTIP: the request tail without its empty USERID.
        msg->insert(msg->end(), {0, r.rep});
        if (auto err = r.address->append_bytes(*msg, kVersion4)) co_return err;
        msg->pop_back();
    }
    co_return co_await write_all(out, *msg);
}

asio::awaitable<base::Result<uint8_t>> check_version(base::Stream& in) {
    auto b = co_await read_n_bytes(in, 1);
    if (!b.ok()) co_return b.error();
    uint8_t v = b.value()[0];
    if (v == kVersion5 || v == kVersion4) co_return v;
    co_return version_error(v);
}

asio::awaitable<void> Server::serveconn(base::StreamPtr client) {
    // One absolute limit each, for the whole negotiation, replies included.
    auto now = std::chrono::steady_clock::now();
    if (read_timeout.count() != 0) client->set_read_deadline(now + read_timeout);
    if (write_timeout.count() != 0) client->set_write_deadline(now + write_timeout);

    auto neg = co_await hand_shake(client);
    if (!neg.ok()) {
        logf("{}", neg.error().text());
        client->close();
        co_return;
    }
    const Request& req = neg->request;
    auto dest = co_await establish(client, neg.value());
    if (!dest.ok()) {
        logf("{}", dest.error().text());
        client->close();
        co_return;
    }
    // An idle relay is the peers' business, not the negotiation's.
    client->set_read_deadline(std::nullopt);
    client->set_write_deadline(std::nullopt);
    co_await relay(client, req, std::move(dest.value()));
}

asio::awaitable<void> Server::relay(base::StreamPtr client, const Request& req, Established dest) {
    if (req.cmd == kUdpAssociate && dest.udp) {
        auto conn = new_udp_conn(dest.udp, client);
        base::StreamPtr tracked = conn;
        track_conn(tracked, true);
        // A close that took its list of connections before this one was on
        // it did not reach it; it must not outlive the server.
        if (in_shutting_down()) conn->close();
        if (auto err = co_await relay_udp(conn, req)) logf("{}", err.text());
        track_conn(tracked, false);
        co_return;
    }
    if (!dest.conn) {
        logf("socks{} command {} established nothing to relay", req.ver, req.cmd);
        client->close();
        co_return;
    }
    track_conn(client, true);
    track_conn(dest.conn, true);
    // Likewise for a close that came between the reply and the tracking.
    if (in_shutting_down()) {
        client->close();
        dest.conn->close();
    }
    co_await relay_tcp(client, dest.conn, [this](const base::Error& err) {
        if (err) logf("{}", err.text());
    });
    track_conn(dest.conn, false);
    track_conn(client, false);
}

asio::awaitable<base::Result<Negotiated>> Server::hand_shake(base::StreamPtr client) {
    auto ver = co_await check_version(*client);
    if (!ver.ok()) co_return OpError{5, "read", client->remote_addr(), "\"check version\"", ver.error()}.err();
    if (ver.value() == kVersion4) {
        auto req = co_await read_socks4_request(client);
        if (!req.ok()) co_return req.error();
        co_return Negotiated{kVersion4, std::move(req.value())};
    }
    std::optional<Credentials> creds;
    if (auto err = co_await authentication(client, &creds)) co_return err;
    auto req = co_await read_socks5_request(client);
    if (!req.ok()) co_return req.error();
    req->credentials = std::move(creds);
    co_return Negotiated{kVersion5, std::move(req.value())};
}

asio::awaitable<base::Error> Server::authentication(base::StreamPtr client, std::optional<Credentials>* got) {
    auto n = co_await read_n_bytes(*client, 1);
    if (!n.ok()) co_return n.error();
    auto methods = co_await read_n_bytes(*client, n.value()[0]);
    if (!methods.ok()) co_return methods.error();
    co_return co_await method_select(methods.value(), client, got);
}

asio::awaitable<base::Error> Server::method_select(std::span<const uint8_t> methods, base::StreamPtr client,
                                                   std::optional<Credentials>* got) {
    auto addr = client->remote_addr();
    auto answer = [&](uint8_t method) -> asio::awaitable<base::Error> {
        const uint8_t msg[2] = {kVersion5, method};
        auto err = co_await write_all(*client, msg);
        if (err) co_return OpError{5, "write", addr, "authentication", err}.err();
        co_return base::Error();
    };
    // The client's order decides: the first method this server can do wins.
    for (uint8_t m : methods) {
        if (m == kNoAuthenticationRequired && is_allow_no_auth_required()) co_return co_await answer(m);
        auto it = authenticators.find(m);
        if (it == authenticators.end() || !it->second) continue;
        if (auto err = co_await answer(m)) co_return err;
        auto creds = co_await it->second->authenticate_for(*client, *client);
        if (!creds.ok()) co_return OpError{5, "", addr, "authentication", creds.error()}.err();
        if (got) *got = std::move(creds.value());
        co_return base::Error();
    }
    if (auto err = co_await answer(kNoAcceptableMethods)) co_return err;
    base::Error why = methods.empty() ? base::Error::make("no authentication method offered")
                                      : method_error(methods[0]);
    co_return OpError{5, "", addr, "authentication", why}.err();
}

bool Server::is_allow_no_auth_required() const {
    return authenticators.empty() || authenticators.count(kNoAuthenticationRequired) > 0;
}

asio::awaitable<base::Result<Request>> Server::read_socks5_request(base::StreamPtr client) {
    Reply reply{kVersion5, kSuccessed, 0, default_reply_address()};
    Request req;
    auto hdr = co_await read_n_bytes(*client, 3);
    if (!hdr.ok())
        co_return OpError{req.ver, "read", client->remote_addr(), "\"process request ver,cmd,rsv\"", hdr.error()}.err();
    req.ver = hdr.value()[0];
    req.cmd = hdr.value()[1];
    req.rsv = hdr.value()[2];
    // The request's own VER picks the address form; it is not held against
    // the greeting's version here.
    auto got = co_await read_address(*client, req.ver);
    if (got.err) {
        reply.rep = got.rep;
        if (auto w = co_await send_reply(*client, reply))
            co_return OpError{req.ver, "write", client->remote_addr(), "\"process request address\"", w}.err();
        co_return got.err;
    }
    req.address = std::move(got.addr);
    co_return req;
}

asio::awaitable<base::Result<Request>> Server::read_socks4_request(base::StreamPtr client) {
    // VER 04 is read; CMD, then the tail: DSTPORT, DSTIP, USERID, [HOSTNAME].
    Reply reject{kVersion4, kRejected, 0, default_reply_address()};
    Request req{kVersion4, 0, 0, nullptr, std::nullopt};
    auto cmd = co_await read_n_bytes(*client, 1);
    if (!cmd.ok()) co_return OpError{4, "read", client->remote_addr(), "\"process request cmd\"", cmd.error()}.err();
    req.cmd = cmd.value()[0];
    auto got = co_await read_address(*client, kVersion4);
    base::Error refusal = got.err;
    if (!refusal && disable_socks4)
        refusal = OpError{4, "", client->remote_addr(), "\"check version\"", ErrSocks4Disabled()}.err();
    req.credentials = Credentials{std::move(got.user_id), {}};
    if (!refusal && check_socks4_user_id) {
        if (auto err = check_socks4_user_id(*req.credentials))
            refusal = OpError{4, "", client->remote_addr(), "\"check user id\"", err}.err();
    }
    if (refusal) {
        // The whole request is read first: closing on unread bytes would
        // reset the connection and could lose the rejection on its way.
        if (auto w = co_await send_reply(*client, reject))
            co_return OpError{4, "write", client->remote_addr(), "\"process request address\"", w}.err();
        co_return refusal;
    }
    req.address = std::move(got.addr);
    co_return req;
}

}  // namespace socks5
