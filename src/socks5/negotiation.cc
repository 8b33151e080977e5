// One client connection from its first octet to the end of its relay: time
// limits, version, methods, the request, and the hand-over to a relay.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "socks5/server.h"

namespace socks5 {

namespace {

asio::awaitable<base::Error> writeAll(base::Stream& out, std::span<const uint8_t> b) {
    auto w = co_await out.write(b);
    co_return w.error();
}

}  // namespace

asio::awaitable<base::Error> sendReply(base::Stream& out, const Reply& r) {
    auto msg = bufPool().get();
    if (r.VER != Version5 && r.VER != Version4) co_return version_error(r.VER);
    if (!r.Address) co_return base::Error::New("socks reply without an address");
    if (r.VER == Version5) {
        msg->insert(msg->end(), {r.VER, r.REP, r.RSV});
        if (auto err = r.Address->appendBytes(*msg, Version5)) co_return err;
    } else {
        if (r.Address->ATYPE != IPV4_ADDRESS) co_return ErrSocks4NotIpv4();
        // 00, REP, then DSTPORT and DSTIP: the request tail without its empty USERID.
        msg->insert(msg->end(), {0, r.REP});
        if (auto err = r.Address->appendBytes(*msg, Version4)) co_return err;
        msg->pop_back();
    }
    co_return co_await writeAll(out, *msg);
}

asio::awaitable<base::Result<uint8_t>> checkVersion(base::Stream& in) {
    auto b = co_await ReadNBytes(in, 1);
    if (!b.ok()) co_return b.error();
    uint8_t v = b.value()[0];
    if (v == Version5 || v == Version4) co_return v;
    co_return version_error(v);
}

asio::awaitable<void> Server::serveconn(base::StreamPtr client) {
    // One absolute limit each, for the whole negotiation, replies included.
    auto now = std::chrono::steady_clock::now();
    if (ReadTimeout.count() != 0) client->set_read_deadline(now + ReadTimeout);
    if (WriteTimeout.count() != 0) client->set_write_deadline(now + WriteTimeout);

    auto neg = co_await handShake(client);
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
    if (req.CMD == UDP_ASSOCIATE && dest.udp) {
        auto conn = NewUDPConn(dest.udp, client);
        base::StreamPtr tracked = conn;
        trackConn(tracked, true);
        if (auto err = co_await relay_udp(conn, req)) logf("{}", err.text());
        trackConn(tracked, false);
        co_return;
    }
    if (!dest.conn) {
        logf("socks{} command {} established nothing to relay", req.VER, req.CMD);
        client->close();
        co_return;
    }
    trackConn(client, true);
    trackConn(dest.conn, true);
    co_await relay_tcp(client, dest.conn, [this](const base::Error& err) {
        if (err) logf("{}", err.text());
    });
    trackConn(dest.conn, false);
    trackConn(client, false);
}

asio::awaitable<base::Result<Negotiated>> Server::handShake(base::StreamPtr client) {
    auto ver = co_await checkVersion(*client);
    if (!ver.ok()) co_return OpError{5, "read", client->remote_addr(), "\"check version\"", ver.error()}.err();
    if (ver.value() == Version4) {
        auto req = co_await readSocks4Request(client);
        if (!req.ok()) co_return req.error();
        co_return Negotiated{Version4, std::move(req.value())};
    }
    if (auto err = co_await authentication(client)) co_return err;
    auto req = co_await readSocks5Request(client);
    if (!req.ok()) co_return req.error();
    co_return Negotiated{Version5, std::move(req.value())};
}

asio::awaitable<base::Error> Server::authentication(base::StreamPtr client) {
    auto n = co_await ReadNBytes(*client, 1);
    if (!n.ok()) co_return n.error();
    auto methods = co_await ReadNBytes(*client, n.value()[0]);
    if (!methods.ok()) co_return methods.error();
    co_return co_await MethodSelect(methods.value(), client);
}

asio::awaitable<base::Error> Server::MethodSelect(std::span<const uint8_t> methods, base::StreamPtr client) {
    auto addr = client->remote_addr();
    auto answer = [&](uint8_t method) -> asio::awaitable<base::Error> {
        const uint8_t msg[2] = {Version5, method};
        auto err = co_await writeAll(*client, msg);
        if (err) co_return OpError{5, "write", addr, "authentication", err}.err();
        co_return base::Error();
    };
    // The client's order decides: the first method this server can do wins.
    for (uint8_t m : methods) {
        if (m == NO_AUTHENTICATION_REQUIRED && IsAllowNoAuthRequired()) co_return co_await answer(m);
        auto it = Authenticators.find(m);
        if (it == Authenticators.end() || !it->second) continue;
        if (auto err = co_await answer(m)) co_return err;
        if (auto err = co_await it->second->Authenticate(*client, *client))
            co_return OpError{5, "", addr, "authentication", err}.err();
        co_return base::Error();
    }
    if (auto err = co_await answer(NO_ACCEPTABLE_METHODS)) co_return err;
    base::Error why = methods.empty() ? base::Error::New("no authentication method offered")
                                      : method_error(methods[0]);
    co_return OpError{5, "", addr, "authentication", why}.err();
}

bool Server::IsAllowNoAuthRequired() const {
    return Authenticators.empty() || Authenticators.count(NO_AUTHENTICATION_REQUIRED) > 0;
}

asio::awaitable<base::Result<Request>> Server::readSocks5Request(base::StreamPtr client) {
    Reply reply{Version5, SUCCESSED, 0, defaultReplyAddress()};
    Request req;
    auto hdr = co_await ReadNBytes(*client, 3);
    if (!hdr.ok())
        co_return OpError{req.VER, "read", client->remote_addr(), "\"process request ver,cmd,rsv\"", hdr.error()}.err();
    req.VER = hdr.value()[0];
    req.CMD = hdr.value()[1];
    req.RSV = hdr.value()[2];
    // The request's own VER picks the address form; it is not held against
    // the greeting's version here.
    auto got = co_await readAddress(*client, req.VER);
    if (got.err) {
        reply.REP = got.rep;
        if (auto w = co_await sendReply(*client, reply))
            co_return OpError{req.VER, "write", client->remote_addr(), "\"process request address\"", w}.err();
        co_return got.err;
    }
    req.Address = std::move(got.addr);
    co_return req;
}

asio::awaitable<base::Result<Request>> Server::readSocks4Request(base::StreamPtr client) {
    // VER 04 is read; CMD, then the tail: DSTPORT, DSTIP, USERID, [HOSTNAME].
    Reply reject{Version4, Rejected, 0, defaultReplyAddress()};
    Request req{Version4, 0, 0, nullptr};
    auto cmd = co_await ReadNBytes(*client, 1);
    if (!cmd.ok()) co_return OpError{4, "read", client->remote_addr(), "\"process request cmd\"", cmd.error()}.err();
    req.CMD = cmd.value()[0];
    auto got = co_await readAddress(*client, Version4);
    base::Error refusal = got.err;
    if (!refusal && DisableSocks4)
        refusal = OpError{4, "", client->remote_addr(), "\"check version\"", ErrSocks4Disabled()}.err();
    if (refusal) {
        // The whole request is read first: closing on unread bytes would
        // reset the connection and could lose the rejection on its way.
        if (auto w = co_await sendReply(*client, reject))
            co_return OpError{4, "write", client->remote_addr(), "\"process request address\"", w}.err();
        co_return refusal;
    }
    req.Address = std::move(got.addr);
    co_return req;
}

}  // namespace socks5
