#include "socks5/relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "base/readable.h"
#include "base/runtime.h"
#include "base/tcp.h"
#include "base/text.h"
#include "socks5/address.h"
#include "socks5/protocol.h"

namespace socks5 {

transport DefaultTransporter;

namespace {

struct TCPRelay {
    TCPRelay(const asio::any_io_executor& ex, base::StreamPtr c, base::StreamPtr r)
        : errCh(std::make_shared<ErrorQueue>(ex, 0)), client(std::move(c)), remote(std::move(r)) {}
    ErrorQueuePtr errCh;
    base::StreamPtr client, remote;
    int running = 2;  // touched only by the relay's own tasks, all on one executor
    bool watching = false;  // the client's direction waits for its socket to fail
};

// "read tcp 127.0.0.1:1080->127.0.0.1:40000: connection reset by peer": which
// side failed, and how; the cause stays recognisable.
base::Error ioError(const char* op, const base::Stream& s, const base::Error& err) {
    auto local = s.local_addr();
    return base::Wrapf(err, "{} {} {}->{}: {}", op, local.network, local.String(), s.remote_addr().String(), err);
}

// Runs after both directions have reported: nothing can send any more.
void closeRelay(TCPRelay& relay) {
    relay.errCh->close();
    relay.remote->close();
    relay.client->close();
}

asio::awaitable<void> copyDirection(std::shared_ptr<TCPRelay> relay, base::StreamPtr src, base::StreamPtr dst,
                                    bool towardClient) {
    base::Error result;
    auto fail = [&](const char* op, base::Stream& s, const base::Error& err) {
        if (!base::Is(err, base::ErrEOF()) || std::string_view(op) != "read") result = ioError(op, s, err);
    };
    // A source that can say when it has data gets a buffer only while it
    // has: an idle connection holds none.
    base::Readable* ready = base::readable_of(*src);
    for (bool done = false; !done;) {
        if (ready) {
            if (auto err = co_await ready->wait_readable()) {
                fail("read", *src, err);
                break;
            }
        }
        auto buf = transportPool().get();
        std::span<uint8_t> b(*buf);
        auto r = co_await src->read(b);
        while (!done) {
            if (!r.ok()) {
                fail("read", *src, r.error());
                done = true;
                break;
            }
            auto w = co_await dst->write(b.first(r.value()));
            if (!w.ok()) {
                fail("write", *dst, w.error());
                done = true;
                break;
            }
            if (!ready) {
                r = co_await src->read(b);
                continue;
            }
            // While data keeps coming, keep the buffer.
            r = ready->try_read(b);
            if (r.ok() && r.value() == 0) break;
        }
    }
    if (towardClient) {
        // The destination has nothing more to say: tell the client, or a
        // client that reads until the end (HTTP/1.0, say) would wait forever.
        // Its own sending side stays open until it ends it.
        if (auto* tcp = dynamic_cast<base::TcpStream*>(dst.get())) tcp->close_write();
        // A client direction still watching for its socket to fail has
        // nothing left to wait for.
        if (relay->watching) {
            if (auto* tcp = dynamic_cast<base::TcpStream*>(relay->client.get())) {
                std::error_code ec;
                tcp->socket().cancel(ec);
            }
        }
    } else if (result) {
        // The client is gone (a reset, say): nothing the destination sends
        // can reach it, so let the destination go now rather than when it
        // next speaks, which over an idle or KCP-carried stream may be never.
        relay->remote->close();
    } else if (auto* tcp = dynamic_cast<base::TcpStream*>(src.get())) {
        // A clean end may be a half-close that still waits for the answer,
        // so the destination keeps its say. But a client that has really
        // gone is only seen when its socket fails (keep-alive finds it once
        // its kernel has dropped the connection): watch for that, so a
        // silent destination cannot hold the relay for good.
        relay->watching = true;
        auto [ec] = co_await tcp->socket().async_wait(asio::ip::tcp::socket::wait_error,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
        relay->watching = false;
        if (!ec && relay->running == 2) relay->remote->close();
    }
    co_await relay->errCh->async_send(std::error_code{}, result, asio::experimental::as_tuple(asio::use_awaitable));
    if (--relay->running == 0) closeRelay(*relay);
}

bool equalFold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

ErrorQueuePtr transport::TransportTCP(base::StreamPtr client, base::StreamPtr remote) {
    auto relay = std::make_shared<TCPRelay>(client->executor(), client, remote);
    base::spawn(copyDirection(relay, client, remote, false));
    base::spawn(copyDirection(relay, remote, client, true));
    return relay->errCh;
}

asio::awaitable<base::Error> transport::TransportUDP(std::shared_ptr<UDPConn> server, Request request) {
    auto clientAddr = co_await request.Address->UDPAddr();
    if (!clientAddr.ok()) {
        server->Close();
        co_return clientAddr.error();
    }
    struct CloseOnExit {
        std::shared_ptr<UDPConn> c;
        ~CloseOnExit() { c->Close(); }
    } closer{server};
    const std::string clientText = base::endpoint_text(base::unmapped(*clientAddr));
    std::set<std::string> forwardAddr;
    auto buf = transportPool().get();
    // Datagrams back to the client are built here; it grows once and is reused.
    auto packed = bufPool().get();

    for (;;) {
        if (server->CloseCh()->closed()) co_return base::Error();
        auto got = co_await server->ReadFromUDP(*buf);
        if (!got.ok()) co_return got.error();
        auto [n, from] = got.value();
        std::span<const uint8_t> datagram(buf->data(), n);
        const std::string fromText = base::endpoint_text(base::unmapped(from));

        if (equalFold(fromText, clientText)) {
            auto data = UnpackUDPData(datagram);
            if (!data.ok()) co_return data.error();
            auto target = co_await data->addr->UDPAddr();
            if (!target.ok()) co_return target.error();
            forwardAddr.insert(base::endpoint_text(base::unmapped(*target)));
            auto w = co_await server->WriteToUDP(data->payload, target.value());
            if (!w.ok()) co_return w.error();
        }
        // Not "else": a client that sends to itself gets its datagram back too.
        if (forwardAddr.count(fromText)) {
            auto sender = ParseAddress(fromText);
            if (!sender.ok()) co_return sender.error();
            if (auto err = packUDPDataInto(*packed, sender->get(), datagram)) co_return err;
            auto w = co_await server->WriteToUDP(*packed, clientAddr.value());
            if (!w.ok()) co_return w.error();
        }
    }
}

}  // namespace socks5
