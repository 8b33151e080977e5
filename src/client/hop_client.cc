#include "client/hop_client.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>

#include "base/runtime.h"
#include "base/tcp.h"
#include "base/text.h"
#include "bridge/carrier.h"
#include "hop/datagram_frames.h"
#include "hop/seeded_generator.h"
#include "hop/udp_side.h"

namespace client {

namespace {

std::string local_text(const asio::ip::udp::socket& s) {
    std::error_code ec;
    return base::endpoint_text(s.local_endpoint(ec));
}

// Resolves host:port text as one UDP address, the way the local address is given.
base::Result<asio::ip::udp::endpoint> resolve_udp(const std::string& hostport) {
    std::string host, port;
    if (!base::split_host_port(hostport, host, port))
        return base::errorf("address {}: missing port in address", hostport);
    if (!base::listen_port_ok(port)) return base::errorf("address {}: invalid port", port);
    std::error_code ec;
    asio::ip::udp::resolver resolver(base::executor());
    auto results = resolver.resolve(host, port.empty() ? "0" : port, asio::ip::resolver_base::numeric_service, ec);
    if (ec) return base::errorf("lookup {}: {}", host, base::error_text(ec));
    if (results.empty()) return base::errorf("lookup {}: no such host", host);
    // Prefer IPv4, as the platform resolver does for a UDP listen address.
    for (const auto& r : results)
        if (r.endpoint().address().is_v4()) return r.endpoint();
    return results.begin()->endpoint();
}

// A burst from OpenVPN, or a pause of the relay's thread (a handshake, a
// hop, another process taking the CPU), must not overflow the socket: the
// default buffer holds only a few hundred full datagrams. 16 MiB holds about
// 80 ms of 1200-byte datagrams at 80k/s (each takes some 2.5 KiB of kernel
// memory), enough to ride out the stalls of a busy shared machine; 4 MiB, 20
// ms, was not. The buffer costs memory only while a backlog fills it. The
// kernel caps the plain request at rmem_max / wmem_max; a privileged process
// may go past that.
void big_socket_buffers(asio::ip::udp::socket& s) {
    int in = 16 << 20, out = 4 << 20;
    int fd = s.native_handle();
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &in, sizeof in) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &in, sizeof in);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &out, sizeof out) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &out, sizeof out);
}

}  // namespace

HopClient::HopClient(base::ContextPtr ctx, base::CancelFunc stop, const HoppingConfig& config)
    : carrier_(config.carrier),
      ProxyAddr_(config.proxy_addr),
      newObfs4Conn_(std::make_unique<StreamChannel>(base::executor(), 0)),
      obfs4Endpoints_(generate_obfs4_config(config.remotes, config.port_seed, config.port_count, config.certs)),
      ctx_(std::move(ctx)),
      stop_(std::move(stop)),
      hops_(config.min_hop_seconds, config.hop_jitter, obfs4Endpoints_.size(),
            config.draw ? config.draw : hop::Schedule::Draw(hop::secure_below)) {}

std::shared_ptr<HopClient> new_hop_client(base::ContextPtr ctx, base::CancelFunc stop, const HoppingConfig& config) {
    return std::make_shared<HopClient>(std::move(ctx), std::move(stop), config);
}

std::optional<asio::ip::udp::endpoint> HopClient::bound_address() const {
    return base::block_on([this]() -> asio::awaitable<std::optional<asio::ip::udp::endpoint>> {
        if (!openvpnConn_) co_return std::nullopt;
        std::error_code ec;
        auto ep = openvpnConn_->local_endpoint(ec);
        if (ec) co_return std::nullopt;
        co_return ep;
    }());
}

base::Result<std::shared_ptr<bridge::Dialer>> HopClient::make_dialer(const std::string& cert) {
    auto dialer = bridge::new_dialer_from_cert(cert);
    if (!dialer.ok()) return dialer;
    std::weak_ptr<HopClient> weak = weak_from_this();
    dialer.value()->carrier_dial = bridge::carrier_dial(carrier_, [weak](const std::string& address) {
        if (auto self = weak.lock()) self->log("Dialing kcp://{}", address);
    });
    return dialer;
}

std::pair<bool, base::Error> HopClient::start() {
    auto finish = [this](bool ok, base::Error err, bool refused = false) {
        if (!refused) state_.store(ClientState::kStopped);
        log("Start function ended");
        return std::make_pair(ok, std::move(err));
    };
    if (is_started()) {
        error("Cannot start proxy server, already running");
        return finish(false, ErrAlreadyRunning(), true);
    }
    if (obfs4Endpoints_.empty()) {
        error("Cannot start proxy server, no valid endpoints");
        return finish(false, ErrBadConfig());
    }
    state_.store(ClientState::kStarting);
    base::Error err = base::block_on(start_tasks());
    if (err) return finish(false, err);

    std::promise<void> ended;
    auto fut = ended.get_future();
    ctx_->on_done([&ended] { ended.set_value(); });
    fut.wait();
    return finish(true, base::Error());
}

base::Error HopClient::make_dialers() {
    for (const auto& endpoint : obfs4Endpoints_) {
        if (dialers_.count(endpoint->cert)) continue;
        auto dialer = make_dialer(endpoint->cert);
        if (!dialer.ok()) return base::wrapf(dialer.error(), "could not dial obfs4 remote: {}", dialer.error());
        dialers_.emplace(endpoint->cert, dialer.value());
    }
    return base::Error();
}

asio::awaitable<base::Error> HopClient::start_tasks() {
    // A certificate that fails to decode refuses the start, whichever
    // endpoint it belongs to: found in the middle of a run it could only
    // end the hopping.
    if (base::Error err = make_dialers()) co_return err;
    const auto& first = obfs4Endpoints_.front();
    auto conn = co_await dialers_.at(first->cert)->dial("tcp", first->remote);
    if (conn.ok()) {
        std::lock_guard lk(outLock_);
        obfs4Conns_.assign({Live{conn.value(), 0}});
        firstConn_ = conn.value();
    } else {
        error("Could not dial obfs4 remote: {}", conn.error());
        hops_.dial_failed(0, std::chrono::steady_clock::now());
    }
    state_.store(ClientState::kRunning);

    auto addr = resolve_udp(ProxyAddr_);
    if (!addr.ok()) co_return base::wrapf(addr.error(), "cannot resolve UDP addr: {}", addr.error());
    auto sock = std::make_unique<asio::ip::udp::socket>(base::executor());
    std::error_code ec;
    sock->open(addr.value().protocol(), ec);
    if (!ec) sock->bind(addr.value(), ec);
    if (ec) {
        base::Error cause = base::errorf("listen udp {}: bind: {}", base::endpoint_text(addr.value()),
                                         base::error_text(ec));
        co_return base::wrapf(cause, "error accepting udp connection: {}", cause);
    }
    big_socket_buffers(*sock);
    openvpnConn_ = std::move(sock);

    // A coroutine lambda's captures live in the lambda object, which is gone
    // before the task first runs; what a task keeps travels as a parameter.
    auto self = shared_from_this();
    base::spawn([](std::shared_ptr<HopClient> c) -> asio::awaitable<void> { co_await c->hop(); }(self));
    base::spawn([](std::shared_ptr<HopClient> c) -> asio::awaitable<void> { co_await c->read_udp_write_tcp(); }(self));
    base::spawn([](std::shared_ptr<HopClient> c) -> asio::awaitable<void> { co_await c->read_tcp_write_udp(); }(self));
    base::spawn([](std::shared_ptr<HopClient> c) -> asio::awaitable<void> { co_await c->watch_streams(); }(self));
    co_return base::Error();
}

asio::awaitable<void> HopClient::hop() {
    hop_timer_ = std::make_unique<asio::steady_timer>(base::executor());
    for (;;) {
        if (ctx_->done()) co_return;
        auto now = std::chrono::steady_clock::now();
        auto due = hops_.next_due(now);
        // Whole seconds, rounded up: a wait until a back-off ends is rarely one.
        auto wait = std::chrono::ceil<std::chrono::seconds>(due - now).count();
        switch (hops_.last_wait()) {
            case hop::Schedule::Wait::kPause: log("Sleeping {} seconds...", hops_.pause().count()); break;
            case hop::Schedule::Wait::kRetry: log("Hopping again in {} s after a failed hop", wait); break;
            case hop::Schedule::Wait::kFailover:
                if (wait == 0) log("Hopping at once to replace a lost connection");
                else log("Hopping in {} s to replace a lost connection", wait);
                break;
        }
        hop_timer_->expires_at(due);
        auto [ec] = co_await hop_timer_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // Cut short by a lost stream: the schedule now says when to hop.
        if (ec == asio::error::operation_aborted) continue;

        size_t index = hops_.pick_endpoint(std::chrono::steady_clock::now());
        if (auto won = co_await dial_hop(index)) co_await take_over(won->first, won->second);
    }
}

// The dials of one hop. Each sends its outcome once; a rival's timer sends a
// tick (kTick) when it is time to look for another endpoint. The channel has
// room for all of them, so no sender ever waits.
struct HopClient::Race {
    static constexpr size_t kTick = SIZE_MAX;
    using Outcomes = asio::experimental::channel<void(std::error_code, size_t, base::Result<base::StreamPtr>)>;

    explicit Race(const asio::any_io_executor& ex) : outcomes(ex, 2 * hop::kMostRivals) {
        std::tie(ctx, cancel) = base::Context::with_cancel(base::Context::background());
    }

    Outcomes outcomes;
    base::ContextPtr ctx;  // cancelled once a dial has won: the others give up
    base::CancelFunc cancel;
    bool rivals = false;                    // a slow dial gets rivals: the hop replaces a lost stream
    bool decided = false;                   // a dial won; later ones close what they get
    std::vector<size_t> entered;            // endpoints dialed, in order
    std::map<size_t, std::string> remotes;  // the address each was dialed at
};

asio::awaitable<std::optional<std::pair<base::StreamPtr, size_t>>> HopClient::dial_hop(size_t endpoint) {
    auto race = std::make_shared<Race>(base::executor());
    race->rivals = hops_.replacing();
    size_t pending = (co_await enter(race, endpoint)) ? 1 : 0;
    while (pending > 0) {
        auto [ec, index,
              conn] = co_await race->outcomes.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
        auto now = std::chrono::steady_clock::now();
        if (index == Race::kTick) {
            if (race->entered.size() >= hop::kMostRivals) continue;
            hops_.suspect(race->entered.back(), now);
            size_t next = hops_.pick_endpoint(now);
            if (std::find(race->entered.begin(), race->entered.end(), next) != race->entered.end()) continue;
            if (co_await enter(race, next)) pending++;
            continue;
        }
        pending--;
        if (conn.ok() && conn.value()) {
            race->decided = true;
            race->cancel();
            hops_.dial_succeeded(index);
            co_return std::make_pair(conn.value(), index);
        }
        hops_.dial_failed(index, now);
        // A remote that keeps failing is counted, so that its log lines show it.
        error("Could not dial obfs4 remote: {} (failures: {})", conn.error(), ++dial_failures_[race->remotes[index]]);
        error("Did not get obfs4: {} ", conn.error());
    }
    race->decided = true;
    race->cancel();
    co_return std::nullopt;
}

asio::awaitable<bool> HopClient::enter(const std::shared_ptr<Race>& race, size_t endpoint) {
    auto remote = co_await resolve_remote(*obfs4Endpoints_[endpoint]);
    if (!remote) {
        hops_.dial_failed(endpoint, std::chrono::steady_clock::now());
        co_return false;
    }
    log("HOPPING to {}", *remote);
    race->entered.push_back(endpoint);
    race->remotes[endpoint] = *remote;
    auto self = shared_from_this();
    base::spawn([](std::shared_ptr<HopClient> c, std::shared_ptr<Race> r, size_t index,
                   std::string to) -> asio::awaitable<void> {
        auto conn = co_await c->dial_remote(r->ctx, *c->dialers_.at(c->obfs4Endpoints_[index]->cert), to);
        if (r->decided) {
            if (conn.ok() && conn.value()) (void)conn.value()->close();
            co_return;
        }
        r->outcomes.try_send(std::error_code(), index, std::move(conn));
    }(self, race, endpoint, *remote));
    // Only a hop that may take rivals needs the tick that calls them.
    if (race->rivals && race->entered.size() < hop::kMostRivals) {
        base::spawn([](std::shared_ptr<Race> r) -> asio::awaitable<void> {
            asio::steady_timer t(base::executor(), hop::kRivalAfter);
            co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (!r->decided) r->outcomes.try_send(std::error_code(), Race::kTick, base::StreamPtr());
        }(race));
    }
    co_return true;
}

// The endpoint's remote as the address to dial, the first the resolver
// gives; nothing when it cannot be had (already logged).
asio::awaitable<std::optional<std::string>> HopClient::resolve_remote(const Obfs4Config& endpoint) {
    std::string host, port;
    if (!base::split_host_port(endpoint.remote, host, port)) {
        error("Could not split obfs4 remote: {}", fmt::format("address {}: missing port in address", endpoint.remote));
        co_return std::nullopt;
    }
    asio::ip::tcp::resolver resolver(base::executor());
    auto [ec, results] = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                         asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || results.empty()) {
        base::Error lookup = ec ? base::errorf("lookup {}: {}", host, base::error_text(ec)) : base::Error();
        error("Could not lookup obfs4 remote: {}", lookup);
        co_return std::nullopt;
    }
    co_return base::join_host_port(results.begin()->endpoint().address().to_string(), port);
}

// A dial under the hop loop's time limit, given up with `parent` too.
asio::awaitable<base::Result<base::StreamPtr>> HopClient::dial_remote(const base::ContextPtr& parent,
                                                                      bridge::Dialer& dialer,
                                                                      const std::string& remote) {
    auto [dial_ctx, release] = base::Context::with_timeout(parent, kDialGiveUpTime, base::executor());
    log("Dialing new remote: {}", remote);
    auto conn = co_await dialer.dial_context(dial_ctx, "tcp", remote);
    release();
    co_return conn;
}

// The new stream carries OpenVPN's datagrams from now on and its replies are
// read; the oldest stream is closed when the schedule says.
asio::awaitable<void> HopClient::take_over(base::StreamPtr stream, size_t endpoint) {
    // Each hop's timer closes the oldest stream no earlier hop's timer will:
    // while nothing fails that is the oldest when it fires. One that failed
    // and was dropped meanwhile is simply gone; the next one keeps its time.
    base::StreamPtr old;
    {
        std::lock_guard lk(outLock_);
        for (auto it = obfs4Conns_.rbegin(); it != obfs4Conns_.rend(); ++it) {
            if (it->retiring) continue;
            it->retiring = true;
            old = it->stream;
            break;
        }
        obfs4Conns_.push_front(Live{stream, endpoint});
    }
    co_await newObfs4Conn_->async_send(std::error_code(), stream, asio::experimental::as_tuple(asio::use_awaitable));
    log("Dialed new remote");
    if (!old) co_return;
    auto due = hops_.retire_due(std::chrono::steady_clock::now());
    base::spawn([](std::shared_ptr<HopClient> c, base::StreamPtr s,
                   std::chrono::steady_clock::time_point at) -> asio::awaitable<void> {
        asio::steady_timer t(base::executor(), at);
        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        c->retire(s);
    }(shared_from_this(), std::move(old), due));
}

std::deque<HopClient::Live>::iterator HopClient::listed(const base::StreamPtr& stream) {
    return std::find_if(obfs4Conns_.begin(), obfs4Conns_.end(), [&](const Live& l) { return l.stream == stream; });
}

void HopClient::retire(const base::StreamPtr& stream) {
    std::lock_guard lk(outLock_);
    if (obfs4Conns_.size() <= 1) return;
    auto it = listed(stream);
    if (it == obfs4Conns_.end()) return;
    log("Connections: {}", obfs4Conns_.size());
    std::string remote = stream->remote_addr().text();
    log("Cleaning up old connection to {}", remote);
    if (base::Error err = stream->close()) log("Error closing obfs4 connection to {}: {}", remote, err);
    obfs4Conns_.erase(it);
}

asio::awaitable<void> HopClient::watch_streams() {
    asio::steady_timer t(base::executor());
    for (;;) {
        t.expires_after(kDoubtCheck);
        auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || ctx_->done()) co_return;
        std::lock_guard lk(outLock_);
        if (obfs4Conns_.empty()) continue;
        auto now = std::chrono::steady_clock::now();
        for (auto& l : obfs4Conns_) {
            bool was = l.in_doubt;
            l.in_doubt = l.stream->unanswered();
            // An older stream that takes the datagrams over and falls silent
            // too is likely behind the same block: the replacement avoids it.
            if (l.in_doubt && !was && &l != &obfs4Conns_.front()) hops_.suspect(l.endpoint, now);
        }
        Live& newest = obfs4Conns_.front();
        if (!newest.in_doubt || newest.replaced) continue;
        // Make before break: the stream may still recover, or fail within
        // seconds; either way its successor is dialed now.
        newest.replaced = true;
        log("No answer on the connection to {}; hopping at once to replace it", newest.stream->remote_addr().text());
        hops_.stream_lost(newest.endpoint, now);
        if (hop_timer_) hop_timer_->cancel();
    }
}

bool HopClient::drop_failed(const base::StreamPtr& stream, const base::Error& why) {
    size_t endpoint = 0;
    bool replaced = false;
    {
        std::lock_guard lk(outLock_);
        auto it = listed(stream);
        if (it == obfs4Conns_.end()) return false;
        endpoint = it->endpoint;
        replaced = it->replaced;
        obfs4Conns_.erase(it);
    }
    log("Dropping failed connection to {}: {}", stream->remote_addr().text(), why);
    // The reader of the stream sees the close and ends; the endpoint backs
    // off and a replacement is dialed without waiting out the pause, unless
    // one was asked for already when the stream fell silent.
    (void)stream->close();
    if (replaced) return true;
    hops_.stream_lost(endpoint, std::chrono::steady_clock::now());
    if (hop_timer_) hop_timer_->cancel();
    return true;
}

base::Result<base::StreamPtr> HopClient::get_usable_connection() {
    static const base::Error& none = base::named_error(base::Error::make("no usable connection"));
    std::lock_guard lk(outLock_);
    if (obfs4Conns_.empty()) return none;
    // The newest whose data is answered; when none is, the newest.
    for (const auto& l : obfs4Conns_)
        if (!l.in_doubt) return l.stream;
    return obfs4Conns_.front().stream;
}

asio::awaitable<void> HopClient::read_udp_write_tcp() {
    // Every datagram already waiting goes out in one stream write: the same
    // frames in the same order as one write each, for a fraction of the
    // system calls and obfs4 padding.
    hop::UdpBatchReader batch;
    for (;;) {
        if (ctx_->done()) co_return;
        // Waits only when nothing is there; then the error, if any, comes
        // from the receive that follows.
        std::optional<base::Error> got = batch.try_receive(*openvpnConn_);
        if (!got) {
            auto [ec] = co_await openvpnConn_->async_wait(asio::socket_base::wait_read,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) got = co_await batch.receive(*openvpnConn_);
            else got = batch.try_receive(*openvpnConn_);
            if (!got) continue;
        }
        if (*got) {
            error_folded("Read err from {}: {}", local_text(*openvpnConn_), *got);
            continue;
        }
        std::optional<asio::ip::udp::endpoint> was;
        asio::ip::udp::endpoint now = batch.last_source();
        {
            std::unique_lock lk(openvpnAddrLock_);
            was = openvpnAddr_;
            openvpnAddr_ = now;
        }
        // Replies follow OpenVPN to its new address; whoever reads the log
        // should see that they do. A source that keeps changing (a spoofer)
        // is folded like any other flood.
        if (was && *was != now)
            log_folded("OpenVPN peer moved from {} to {}", base::endpoint_text(*was), base::endpoint_text(now));
        // A stream whose write fails is dropped and the batch goes to the
        // next newest, until one takes it or none is left. One line per lost
        // datagram, as if each had been sent alone; folded in the process
        // log, where a flood of them would cost the relay.
        for (;;) {
            auto conn = get_usable_connection();
            if (!conn.ok()) {
                for (size_t i = 0; i < batch.count(); i++) log_folded("Cannot get connection: {}", conn.error());
                break;
            }
            auto stream = conn.value();
            auto wrote = co_await stream->write(batch.frames());
            if (wrote.ok()) break;
            // Every turn takes one stream out of the list, so this ends.
            drop_failed(stream, wrote.error());
            if (get_usable_connection().ok()) continue;
            std::string local = stream->local_addr().text(), remote = stream->remote_addr().text();
            for (size_t i = 0; i < batch.count(); i++)
                log_folded("Write err from {} to {}: {}", local, remote, wrote.error());
            break;
        }
    }
}

asio::awaitable<void> HopClient::read_tcp_write_udp() {
    if (ctx_->done()) co_return;
    fromTCP_ = std::make_unique<hop::DatagramQueue>(base::executor(), 2048);
    auto self = shared_from_this();
    base::spawn([](std::shared_ptr<HopClient> c) -> asio::awaitable<void> {
        for (;;) {
            auto [ec,
                  stream] = co_await c->newObfs4Conn_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            base::spawn(c->handle_obfs4_conn(stream));
        }
    }(self));
    if (firstConn_) base::spawn(handle_obfs4_conn(firstConn_));

    // Every queued datagram goes out in one system call, up to a batch.
    hop::UdpBatchWriter writer;
    const int fd = openvpnConn_->native_handle();
    std::string local = local_text(*openvpnConn_);
    for (;;) {
        if (fromTCP_->size() == 0) co_await fromTCP_->wait_not_empty();
        std::optional<asio::ip::udp::endpoint> peer;
        {
            std::shared_lock lk(openvpnAddrLock_);
            peer = openvpnAddr_;
        }
        // Until OpenVPN has sent something there is nobody to give replies
        // to; drop them rather than stop delivering for good.
        if (!peer) {
            for (size_t i = 0; i < fromTCP_->size(); i++)
                log_folded("No OpenVPN peer yet, dropping a datagram of {} bytes", fromTCP_->at(i).size());
            fromTCP_->pop(fromTCP_->size());
            continue;
        }
        int e = writer.send(fd, *fromTCP_, *peer);
        if (e == 0) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            co_await openvpnConn_->async_wait(asio::socket_base::wait_write,
                                              asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        // One failed send loses that datagram only.
        error_folded("Write err from {} to {}: {}", local, base::endpoint_text(*peer),
                     base::error_text(std::error_code(e, std::system_category())));
        fromTCP_->pop(1);
    }
}

asio::awaitable<void> HopClient::handle_obfs4_conn(base::StreamPtr stream) {
    // Reads take whatever the stream has; the frames in it are copied once,
    // into the queue.
    hop::FrameReader reader;
    for (;;) {
        auto r = co_await stream->read(reader.room());
        if (base::Error err = reader.took(r, *stream)) {
            error("Reading/framing error: {}", err);
            drop_failed(stream, err);
            co_return;
        }
        while (auto datagram = reader.next()) {
            while (fromTCP_->full()) co_await fromTCP_->wait_not_full();
            fromTCP_->push(*datagram);
        }
    }
}

}  // namespace client
