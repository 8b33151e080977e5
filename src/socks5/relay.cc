#include "socks5/relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cctype>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "base/text.h"
#include "socks5/address.h"
#include "socks5/protocol.h"

namespace socks5 {

namespace {

// Something that happens once and that any number of tasks wait for, before
// or after it happened.
class Event {
public:
    explicit Event(const asio::any_io_executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
    void fire() {
        fired_ = true;
        timer_.expires_at(std::chrono::steady_clock::time_point::min());
    }
    bool fired() const { return fired_; }
    asio::awaitable<void> wait() {
        std::error_code ec;
        while (!fired_) co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    asio::steady_timer timer_;
    bool fired_ = false;
};

struct TcpRelay {
    TcpRelay(base::StreamPtr c, base::StreamPtr r, RelayReport rep)
        : client(std::move(c)), remote(std::move(r)), report(std::move(rep)), destination_ended(client->executor()) {}
    base::StreamPtr client, remote;
    RelayReport report;
    Event destination_ended;
};

// "read tcp 127.0.0.1:1080->127.0.0.1:40000: connection reset by peer": which
// side failed, and how; the cause stays recognisable.
base::Error io_error(const char* op, const base::Stream& s, const base::Error& err) {
    auto local = s.local_addr();
    return base::wrapf(err, "{} {} {}->{}: {}", op, local.network, local.text(), s.remote_addr().text(), err);
}

// Copies src to dst until one of them ends. No error for the clean end of src.
asio::awaitable<base::Error> pump(base::Stream& src, base::Stream& dst) {
    // A source that can say when it has data gets a buffer only while it
    // has: an idle connection holds none.
    const bool ready = src.reports_readable();
    for (;;) {
        if (ready) {
            if (auto err = co_await src.wait_readable()) {
                if (base::is(err, base::ErrEOF())) co_return base::Error();
                co_return io_error("read", src, err);
            }
        }
        auto buf = transport_pool().get();
        std::span<uint8_t> b(*buf);
        auto r = co_await src.read(b);
        for (;;) {
            if (!r.ok()) {
                if (base::is(r.error(), base::ErrEOF())) co_return base::Error();
                co_return io_error("read", src, r.error());
            }
            auto w = co_await dst.write(b.first(r.value()));
            if (!w.ok()) co_return io_error("write", dst, w.error());
            if (!ready) {
                r = co_await src.read(b);
                continue;
            }
            // While data keeps coming, keep the buffer.
            r = src.try_read(b);
            if (r.ok() && r.value() == 0) break;
        }
    }
}

// The destination has nothing more to say: tell the client, or a client that
// reads until the end (HTTP/1.0, say) would wait forever. Its own sending
// side stays open until it ends it, and a watch for it leaving has nothing
// left to wait for.
void destination_ended(TcpRelay& relay) {
    relay.client->close_write();
    relay.destination_ended.fire();
}

// The client's direction ended, cleanly when `err` is none.
asio::awaitable<void> client_ended(TcpRelay& relay, const base::Error& err) {
    if (err) {
        // The client is gone (a reset, say): nothing the destination sends
        // can reach it, so let the destination go now rather than when it
        // next speaks, which over an idle or KCP-carried stream may be never.
        relay.remote->close();
        co_return;
    }
    // A clean end may be a half-close that still waits for the answer, so
    // the destination keeps its say. But a client that has really gone is
    // only seen when its connection fails: watch for that, so a silent
    // destination cannot hold the relay for good.
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (relay.client->wait_peer_gone() || relay.destination_ended.wait());
    if (first.index() == 0 && !std::get<0>(first) && !relay.destination_ended.fired()) relay.remote->close();
}

asio::awaitable<void> toward_destination(std::shared_ptr<TcpRelay> relay) {
    base::Error err = co_await pump(*relay->client, *relay->remote);
    co_await client_ended(*relay, err);
    relay->report(err);
}

asio::awaitable<void> toward_client(std::shared_ptr<TcpRelay> relay) {
    base::Error err = co_await pump(*relay->remote, *relay->client);
    destination_ended(*relay);
    relay->report(err);
}

bool equal_fold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

void RecentTargets::touch(const std::string& target) {
    if (auto it = where_.find(target); it != where_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (capacity_ == 0) return;
    if (order_.size() == capacity_) {
        where_.erase(order_.back());
        order_.pop_back();
    }
    order_.push_front(target);
    where_[target] = order_.begin();
}

asio::awaitable<void> relay_tcp(base::StreamPtr client, base::StreamPtr remote, RelayReport report) {
    using namespace asio::experimental::awaitable_operators;
    auto relay = std::make_shared<TcpRelay>(std::move(client), std::move(remote), std::move(report));
    co_await (toward_destination(relay) && toward_client(relay));
    relay->remote->close();
    relay->client->close();
}

asio::awaitable<base::Error> relay_udp(std::shared_ptr<UDPConn> server, Request request) {
    auto client_addr = co_await request.address->udp_addr();
    if (!client_addr.ok()) {
        server->close();
        co_return client_addr.error();
    }
    struct CloseOnExit {
        std::shared_ptr<UDPConn> c;
        ~CloseOnExit() { c->close(); }
    } closer{server};
    const std::string client_text = base::endpoint_text(base::unmapped(*client_addr));
    // Replies are passed back only from a target the client sent to among
    // its last kUdpTargetsKept; one it has not sent to since is a stranger
    // again and its datagrams are dropped like any stranger's.
    RecentTargets forward_addr(kUdpTargetsKept);
    auto buf = transport_pool().get();
    // Datagrams back to the client are built here; it grows once and is reused.
    auto packed = buf_pool().get();

    for (;;) {
        if (server->close_ch()->closed()) co_return base::Error();
        auto got = co_await server->read_from_udp(*buf);
        if (!got.ok()) co_return got.error();
        auto [n, from] = got.value();
        std::span<const uint8_t> datagram(buf->data(), n);
        const std::string from_text = base::endpoint_text(base::unmapped(from));

        if (equal_fold(from_text, client_text)) {
            auto data = unpack_udp_data(datagram);
            if (!data.ok()) co_return data.error();
            auto target = co_await data->addr->udp_addr();
            if (!target.ok()) co_return target.error();
            forward_addr.touch(base::endpoint_text(base::unmapped(*target)));
            auto w = co_await server->write_to_udp(data->payload, target.value());
            if (!w.ok()) co_return w.error();
        }
        // Not "else": a client that sends to itself gets its datagram back too.
        if (forward_addr.contains(from_text)) {
            auto sender = parse_address(from_text);
            if (!sender.ok()) co_return sender.error();
            if (auto err = pack_udp_data_into(*packed, sender->get(), datagram)) co_return err;
            auto w = co_await server->write_to_udp(*packed, client_addr.value());
            if (!w.ok()) co_return w.error();
        }
    }
}

}  // namespace socks5
