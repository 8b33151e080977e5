// The commands: CONNECT through the dial function, BIND and UDP ASSOCIATE on
// BindIP. Each sends the replies its outcome calls for, and closes whatever
// it opened and does not hand back.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>

#include "base/tcp.h"
#include "base/text.h"
#include "socks5/server.h"

namespace socks5 {

namespace {

base::Error writeFailed(uint8_t ver, const base::StreamPtr& client, const base::Error& err) {
    return OpError{ver, "write", client->remote_addr(), "\"process request\"", err}.err();
}

asio::awaitable<base::Error> reply(const base::StreamPtr& client, uint8_t ver, uint8_t rep, AddressPtr addr) {
    // A named value, not a braced temporary inside the co_await: g++ 12
    // destroys such temporaries twice.
    Reply r{ver, rep, 0, std::move(addr)};
    co_return co_await sendReply(*client, r);
}

const base::Error& errClientGone() {
    static const base::Error& e =
        base::named_error(base::Error::New("socks bind: the client closed its connection while waiting for the peer"));
    return e;
}

// Completes only when the client's control connection ends. Data from the
// client stops the watch: it is left unread for the relay, and a live client
// that talks is no client that has gone.
asio::awaitable<void> clientGone(base::TcpStream& client) {
    auto& sock = client.socket();
    std::error_code ec;
    if (client.buffered() == 0) {
        co_await sock.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        uint8_t b;
        ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) co_return;
    }
    asio::steady_timer forever(sock.get_executor(), std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Only cancellation gets here; the caller takes the accept's side then.
}

// One incoming connection, or the end of the wait because the client left.
asio::awaitable<base::Result<base::StreamPtr>> acceptPeer(TcpListener& l, const base::StreamPtr& client) {
    using namespace asio::experimental::awaitable_operators;
    auto* tcp = dynamic_cast<base::TcpStream*>(client.get());
    Accepted a;
    if (tcp) {
        auto first = co_await (l.Accept() || clientGone(*tcp));
        if (first.index() == 1) co_return errClientGone();
        a = std::move(std::get<0>(first));
    } else {
        a = co_await l.Accept();
    }
    if (!a.conn) co_return a.err;
    co_return a.conn;
}

// BindIP with port 0, as the system resolves it for TCP.
asio::awaitable<base::Result<std::shared_ptr<TcpListener>>> bindListener(const Server& s, const base::StreamPtr& client,
                                                                         uint8_t ver, uint8_t failRep,
                                                                         base::Error& replyErr) {
    std::string text = base::join_host_port(s.BindIP, "0");
    auto ep = co_await TcpListener::resolve(text);
    if (!ep.ok()) co_return ep.error();
    auto l = TcpListener::listenOn(co_await asio::this_coro::executor, ep.value(), text);
    if (!l.ok()) replyErr = co_await reply(client, ver, failRep, defaultReplyAddress());
    co_return l;
}

struct CloseListener {
    std::shared_ptr<TcpListener> l;
    ~CloseListener() { l->Close(); }
};

}  // namespace

asio::awaitable<base::Result<Established>> Server::establish(base::StreamPtr client, const Request& req) {
    if (req.VER != Version5) co_return VersionError{req.VER}.err();
    switch (req.CMD) {
        case CONNECT: co_return co_await connect(client, req);
        case BIND: co_return co_await bind(client, req);
        case UDP_ASSOCIATE: co_return co_await udpAssociate(client, req);
        default: break;
    }
    if (auto w = co_await reply(client, req.VER, COMMAND_NOT_SUPPORTED, defaultReplyAddress()))
        co_return writeFailed(req.VER, client, w);
    co_return OpError{5, "", client->remote_addr(), "\"process request\"", CMDError{req.CMD}.err()}.err();
}

asio::awaitable<base::Result<Established>> Server::connect(base::StreamPtr client, const Request& req) {
    auto dialed = co_await dialFn()("tcp", req.Address->String());
    if (dialed.ok() && !dialed.value()) dialed = base::Error::New("dial returned no connection");
    if (!dialed.ok()) {
        if (auto w = co_await reply(client, req.VER, HOST_UNREACHABLE, defaultReplyAddress()))
            co_return writeFailed(req.VER, client, w);
        co_return dialed.error();
    }
    auto conn = dialed.value();
    // The reply names the far end of what was dialed, not its local end.
    auto far = ParseAddress(conn->remote_addr().String());
    base::Error w;
    if (!far.ok()) {
        w = co_await reply(client, req.VER, GENERAL_SOCKS_SERVER_FAILURE, defaultReplyAddress());
        conn->close();
        co_return w ? writeFailed(req.VER, client, w) : far.error();
    }
    if ((w = co_await reply(client, req.VER, SUCCESSED, far.value()))) {
        conn->close();
        co_return writeFailed(req.VER, client, w);
    }
    co_return Established{conn, nullptr};
}

asio::awaitable<base::Result<Established>> Server::bind(base::StreamPtr client, const Request& req) {
    base::Error w;
    auto ln = co_await bindListener(*this, client, req.VER, GENERAL_SOCKS_SERVER_FAILURE, w);
    if (w) co_return writeFailed(req.VER, client, w);
    if (!ln.ok()) co_return ln.error();
    // One connection at most; the port closes whichever way this ends.
    CloseListener guard{ln.value()};
    auto& listener = *ln.value();

    auto here = ParseAddress(listener.Addr().String());
    if (!here.ok()) co_return here.error();
    if ((w = co_await reply(client, req.VER, SUCCESSED, here.value()))) co_return writeFailed(req.VER, client, w);

    auto peer = co_await acceptPeer(listener, client);
    if (!peer.ok()) {
        if (base::Is(peer.error(), errClientGone())) co_return peer.error();
        if ((w = co_await reply(client, req.VER, GENERAL_SOCKS_SERVER_FAILURE, here.value())))
            co_return writeFailed(req.VER, client, w);
        co_return peer.error();
    }
    auto conn = peer.value();
    // The request names the expected peer exactly as its address prints.
    std::string from = conn->remote_addr().String();
    if (from != req.Address->String()) {
        w = co_await reply(client, req.VER, GENERAL_SOCKS_SERVER_FAILURE, here.value());
        conn->close();
        if (w) co_return writeFailed(req.VER, client, w);
        co_return base::Errorf("socks5 bind: connection from {} is not the expected peer {}", from,
                               req.Address->String());
    }
    auto peerAddr = ParseAddress(from);
    if (!peerAddr.ok()) {
        conn->close();
        co_return peerAddr.error();
    }
    if ((w = co_await reply(client, req.VER, SUCCESSED, peerAddr.value()))) {
        conn->close();
        co_return writeFailed(req.VER, client, w);
    }
    co_return Established{conn, nullptr};
}

asio::awaitable<base::Result<Established>> Server::udpAssociate(base::StreamPtr client, const Request& req) {
    auto where = ParseAddress(base::join_host_port(BindIP, "0"));
    if (!where.ok()) co_return where.error();
    auto ep = co_await where.value()->UDPAddr();
    if (!ep.ok()) co_return ep.error();

    auto sock = std::make_shared<asio::ip::udp::socket>(co_await asio::this_coro::executor);
    std::error_code ec;
    sock->open(ep->protocol(), ec);
    if (!ec) sock->bind(ep.value(), ec);
    if (ec) {
        base::Error openErr = base::Errorf("listen udp {}: bind: {}", base::endpoint_text(base::unmapped(*ep)),
                                           base::error_text(ec));
        sock->close(ec);
        if (auto w = co_await reply(client, req.VER, GENERAL_SOCKS_SERVER_FAILURE, defaultReplyAddress()))
            co_return writeFailed(req.VER, client, w);
        co_return openErr;
    }
    auto local = sock->local_endpoint(ec);
    auto here = ParseAddress(base::endpoint_text(base::unmapped(local)));
    if (!here.ok()) {
        sock->close(ec);
        co_return here.error();
    }
    // The client sends its datagrams to this address.
    if (auto w = co_await reply(client, req.VER, SUCCESSED, here.value())) {
        sock->close(ec);
        co_return writeFailed(req.VER, client, w);
    }
    co_return Established{nullptr, sock};
}

asio::awaitable<base::Result<Established>> Server::establish4(base::StreamPtr client, const Request& req) {
    switch (req.CMD) {
        case CONNECT: co_return co_await connect4(client, req);
        case BIND: co_return co_await bind4(client, req);
        default: break;
    }
    if (auto w = co_await reply(client, Version4, Rejected, defaultReplyAddress()))
        co_return writeFailed(Version4, client, w);
    co_return OpError{4, "", client->remote_addr(), "\"process request\"", CMDError{req.CMD}.err()}.err();
}

asio::awaitable<base::Result<Established>> Server::connect4(base::StreamPtr client, const Request& req) {
    auto dialed = co_await dialFn()("tcp", req.Address->String());
    if (dialed.ok() && !dialed.value()) dialed = base::Error::New("dial returned no connection");
    if (!dialed.ok()) {
        if (auto w = co_await reply(client, Version4, Rejected, defaultReplyAddress()))
            co_return writeFailed(Version4, client, w);
        co_return dialed.error();
    }
    auto conn = dialed.value();
    // SOCKS4 clients ignore the address of a CONNECT reply; name the far end
    // when it fits the form, else 0.0.0.0:0.
    AddressPtr shown = defaultReplyAddress();
    if (auto far = ParseAddress(conn->remote_addr().String()); far.ok() && far.value()->ATYPE == IPV4_ADDRESS)
        shown = far.value();
    if (auto w = co_await reply(client, Version4, Granted, shown)) {
        conn->close();
        co_return writeFailed(Version4, client, w);
    }
    co_return Established{conn, nullptr};
}

asio::awaitable<base::Result<Established>> Server::bind4(base::StreamPtr client, const Request& req) {
    base::Error w;
    if (req.Address->ATYPE != IPV4_ADDRESS) {
        if ((w = co_await reply(client, Version4, Rejected, defaultReplyAddress())))
            co_return writeFailed(Version4, client, w);
        co_return base::Errorf("socks4 bind: the expected peer must be an IPv4 address, not {}", req.String());
    }
    auto ln = co_await bindListener(*this, client, Version4, Rejected, w);
    if (w) co_return writeFailed(Version4, client, w);
    if (!ln.ok()) co_return ln.error();
    CloseListener guard{ln.value()};
    auto& listener = *ln.value();

    auto here = ParseAddress(listener.Addr().String());
    if (!here.ok()) co_return here.error();
    w = co_await reply(client, Version4, Granted, here.value());
    if (base::Is(w, errErrorATPE())) {
        // BindIP is IPv6: the SOCKS4 reply has no room for it.
        if ((w = co_await reply(client, Version4, Rejected, defaultReplyAddress())))
            co_return writeFailed(Version4, client, w);
        co_return errErrorATPE();
    }
    if (w) co_return writeFailed(Version4, client, w);

    auto peer = co_await acceptPeer(listener, client);
    if (!peer.ok()) {
        if (base::Is(peer.error(), errClientGone())) co_return peer.error();
        if ((w = co_await reply(client, Version4, Rejected, here.value()))) co_return writeFailed(Version4, client, w);
        co_return peer.error();
    }
    auto conn = peer.value();
    // SOCKS4 checks the peer's IP only; its port is its own business.
    auto peerAddr = ParseAddress(conn->remote_addr().String());
    if (!peerAddr.ok() || peerAddr.value()->Addr != req.Address->Addr) {
        w = co_await reply(client, Version4, Rejected, here.value());
        conn->close();
        if (w) co_return writeFailed(Version4, client, w);
        if (!peerAddr.ok()) co_return peerAddr.error();
        co_return base::Errorf("socks4 bind: connection from {} is not from the expected peer {}",
                               conn->remote_addr().String(), req.String());
    }
    if ((w = co_await reply(client, Version4, Granted, peerAddr.value()))) {
        conn->close();
        co_return writeFailed(Version4, client, w);
    }
    co_return Established{conn, nullptr};
}

}  // namespace socks5
