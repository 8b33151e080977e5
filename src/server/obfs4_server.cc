/*
 * Takes accepted connections through the obfs4 handshake and passes the resulting streams to a
 * handler. serve() loops on one acceptor and spawns a coroutine for each connection on that
 * connection's own executor. There handle() claims a handshake slot, sets a deadline, reads until
 * the request is accepted or refused, writes the reply and awaits the handler. Those coroutines
 * share the replay filter and the limits, while mu_ guards the acceptor list that close() empties.
 * The server must be owned by a shared_ptr, because serve() calls shared_from_this().
 */
#include "server/obfs4_server.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include <algorithm>

#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "obfs4/stream.h"

namespace server {

using namespace std::chrono_literals;

namespace {

// A hello is decided within its first 8192 bytes; what a client sends behind
// it before our reply (its first frames) fits in the rest.
constexpr size_t kHandshakeBuffer = obfs4::kMaxHandshakeLength + 2 * obfs4::kMaximumSegmentLength;

// With a timeout of 60000 ms, half is 30000 and extra is 0 to 30000, so the deadline falls 30000
// to 60000 ms from now. randombytes_uniform excludes its upper bound, hence the + 1.
std::chrono::steady_clock::time_point draw_deadline(std::chrono::milliseconds timeout) {
    auto half = std::max<int64_t>(timeout.count() / 2, 1);
    auto extra = static_cast<int64_t>(randombytes_uniform(static_cast<uint32_t>(std::min<int64_t>(half, 1 << 30)) + 1));
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout.count() - half + extra);
}

// Keeps the server alive through its own shared_ptr and holds the placement until handle() has
// returned, which includes the whole run of the stream handler.
asio::awaitable<void> serve_one(std::shared_ptr<Obfs4Server> server, base::StreamPtr conn,
                                std::shared_ptr<base::Placement> placement) {
    co_await server->handle(std::move(conn));
    placement.reset();
}

}  // namespace

Obfs4Server::Obfs4Server(BridgeState state, AcceptSettings settings, StreamHandler handler)
    : state_(std::move(state)),
      settings_(settings),
      handler_(std::move(handler)),
      limits_(settings.max_handshakes, settings.max_handshakes_per_source) {}

asio::awaitable<base::Error> Obfs4Server::serve(AcceptorPtr acceptor) {
    {
        // The check and the registration share one lock with close(): either close() finds this
        // acceptor in the list, or serve() sees closed_ and closes it here.
        std::lock_guard lk(mu_);
        if (closed_) {
            acceptor->close();
            co_return base::Error();
        }
        acceptors_.push_back(acceptor);
    }
    auto self = shared_from_this();
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        Incoming in = co_await acceptor->accept();
        if (in.conn) {
            delay = 0ms;
            // Fetched first, because in.conn is moved from in the call below.
            auto ex = in.conn->executor();
            base::spawn_on(ex, serve_one(self, std::move(in.conn), std::move(in.placement)));
            continue;
        }
        // Closing the acceptor makes a pending accept fail, so after close() an error is the
        // expected end and is not reported.
        if (closed_) co_return base::Error();
        if (!in.err) in.err = base::Error::make("accept returned no connection");
        if (!in.temporary) co_return in.err;
        // Consecutive temporary failures wait 5, 10, 20 ms and so on, up to 1 s; an accepted
        // connection resets the delay.
        delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        base::logf_folded("accept error: {}, retrying in {}", in.err, base::duration_text(delay));
        timer.expires_after(delay);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void Obfs4Server::close() {
    std::vector<AcceptorPtr> as;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        as.swap(acceptors_);
    }
    // The acceptors live on the process executor, with their accept loops.
    asio::post(base::executor(), [as = std::move(as)] {
        for (const auto& a : as) a->close();
    });
}

// Sets no deadline of its own: the loop ends when a read fails, through the deadline handle() put
// on the connection or because the peer left. handle() still holds its slot meanwhile, so refused
// connections count against the limits.
asio::awaitable<void> Obfs4Server::drain(base::Stream& conn, std::vector<uint8_t>& buf) {
    for (;;) {
        auto r = co_await conn.read(buf);
        if (!r.ok()) break;
    }
    conn.close();
}

asio::awaitable<void> Obfs4Server::handle(base::StreamPtr conn) {
    const auto source = conn->remote_addr();
    auto slot = limits_.enter(source.ip);
    if (!slot) {
        // Held open, these would be what lets one source take every
        // descriptor; closing at once tells it only that the server is busy.
        base::logf_folded("too many handshakes under way: closed a connection from {} at once", source.text());
        conn->close();
        co_return;
    }
    const auto close_at = draw_deadline(settings_.handshake_timeout);
    conn->set_deadline(close_at);

    std::vector<uint8_t> buf(kHandshakeBuffer);
    size_t have = 0;
    obfs4::ServerHandshake hs(state_.identity, replay_);
    std::optional<obfs4::ServerSession> session;
    while (!session) {
        // The span is never empty here, since a full buffer without a session is refused below and
        // leaves the function.
        auto r = co_await conn->read(std::span<uint8_t>(buf).subspan(have));
        if (!r.ok()) {
            if (base::is(r.error(), base::ErrTimeout()))
                base::logf_folded("handshake from {} unfinished at its deadline ({} bytes)", source.text(), have);
            else base::logf_folded("handshake from {} ended after {} bytes: {}", source.text(), have, r.error());
            conn->close();
            co_return;
        }
        have += r.value();
        // Parses everything received so far from the first byte on each pass. An error refuses the
        // client, an empty optional asks for more bytes, and a value is the finished session.
        auto got = hs.parse_request(std::span<const uint8_t>(buf.data(), have));
        base::Error refusal;
        if (!got.ok()) refusal = got.error();
        else if (got.value()) session = std::move(*got.value());
        // The core decides within 8192 bytes; a full buffer means it did not.
        else if (have == buf.size()) refusal = obfs4::ErrClientMarkNotFound();
        if (refusal) {
            // Folded by kind, so that a flood of one kind is one line a
            // second and another kind still shows up.
            base::log_folded(refusal.text(), fmt::format("refused a handshake from {}: {}", source.text(), refusal));
            co_await drain(*conn, buf);
            co_return;
        }
    }
    auto w = co_await conn->write(session->reply);
    if (!w.ok()) {
        base::logf_folded("handshake reply to {} not written: {}", source.text(), w.error());
        conn->close();
        co_return;
    }
    // The deadline covers the handshake, including the reply; left in place it would cut off the
    // established stream.
    conn->set_deadline(std::nullopt);
    // Released before the handler runs, so established streams do not use up handshake places.
    slot.reset();
    // Bytes the client sent behind its request already belong to the stream: with 5000 read and a
    // request of 4800, the last 200 are passed on. The span points into buf and must not be used
    // once buf is emptied below.
    const auto leftover = std::span<const uint8_t>(buf.data(), have).subspan(session->request_length);
    auto stream = std::make_shared<obfs4::Obfs4Stream>(conn, std::move(*session->encoder), std::move(*session->decoder),
                                                       state_.identity.drbg_seed, leftover, state_.iat_mode);
    session.reset();
    buf = {};
    co_await handler_(std::move(stream));
}

}  // namespace server
