#include "server/hop_relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "hop/udp_side.h"
#include "net/udp_batch.h"

namespace server {

namespace {

using asio::ip::udp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr size_t kMaxFrame = hop::kMaxUdpLen + hop::kFrameHeaderLen;
// Datagrams taken from the socket in one receive and sent in one system call.
// Per stream, so smaller than the client's one relay: the receive buffer
// behind it is this many largest datagrams.
constexpr size_t kBatch = 16;
// Receive errors in a row with the socket still open: each takes one pending
// error (an ICMP answer) off the socket, so a run this long is a socket that
// keeps failing, not an OpenVPN restarting.
constexpr int kMaxReceiveErrors = 64;
// How often a stream may change its session's IDs.
constexpr std::chrono::seconds kLearnEvery{1};

std::string text_of(int err) { return base::error_text(std::error_code(err, std::system_category())); }

// OpenVPN answers in bursts (a TLS flight, a tunnel's worth of replies): the
// default receive buffer holds only a few hundred of them. A busy tunnel's
// session (25k replies of 1200 bytes a second) fills 1 MiB in about 40 ms,
// less than a thread of a loaded host may wait for a CPU; with 4 MiB a
// relay at 150k datagrams/s lost none where it had lost up to 0.7%. The
// space is taken only while a backlog fills it. Past rmem_max only a
// privileged process gets it.
void socket_buffers(int fd) {
    int size = 4 << 20;
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
        int forced = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
    }
}

}  // namespace

struct HopRelay::Session {
    uint64_t number = 0;
    int fd = -1;        // connected to the target; each stream works on a copy
    std::string local;  // the socket's address, as OpenVPN sees the client
    // Under the relay's lock:
    asio::ip::address client;  // its latest stream's source
    std::optional<uint64_t> session_id, peer_id;
    // Its streams, oldest first: who takes the replies over when the one
    // that reads them ends.
    struct Member {
        uint64_t id;
        asio::any_io_executor executor;
        std::weak_ptr<asio::steady_timer> wake;
    };
    std::vector<Member> members;
    std::chrono::steady_clock::time_point last_left;
    // The stream that spoke last: the one that reads the replies.
    std::atomic<uint64_t> current{0};

    ~Session() {
        if (fd >= 0) ::close(fd);
    }
};

// One stream while both directions run. Whichever direction ends first
// closes the stream and its copy of the socket, so the other wakes with an
// error and ends too; the cause is the first one's.
struct HopRelay::Stream {
    base::StreamPtr stream;
    uint64_t id = 0;
    std::string peer;  // the stream's remote, for the log
    std::shared_ptr<Session> session;
    udp::socket socket;
    // Rung when this stream is to read the replies again: it spoke after
    // another of its session did, or the one that read them ended.
    std::shared_ptr<asio::steady_timer> wake;
    std::optional<uint64_t> told_session_id, told_peer_id;
    std::chrono::steady_clock::time_point told_session_at, told_peer_at;
    HopRelayCounts counts;
    base::Error why;
    bool ended = false;

    Stream(base::StreamPtr st, uint64_t n)
        : stream(std::move(st)),
          id(n),
          peer(stream->remote_addr().text()),
          socket(stream->executor()),
          wake(std::make_shared<asio::steady_timer>(stream->executor())) {}

    void end(base::Error cause) {
        if (ended) return;
        ended = true;
        why = std::move(cause);
        (void)stream->close();
        std::error_code ignored;
        socket.close(ignored);
        wake->cancel();
    }
    bool speaking() const { return session->current.load(std::memory_order_relaxed) == id; }
};

namespace {

// Sends every datagram of `iov`, waiting while the socket's buffer is full.
// False once the relay has ended.
asio::awaitable<bool> send_all(HopRelay::Session& session, udp::socket& socket, const udp::endpoint& target,
                               net::BatchSender& sender, std::span<iovec> iov, HopRelayCounts& counts,
                               const std::string& peer) {
    while (!iov.empty()) {
        if (!socket.is_open()) co_return false;
        net::BatchResult sent = sender.send(socket.native_handle(), target, iov);
        if (sent.count > 0) {
            counts.to_udp += sent.count;
            iov = iov.subspan(sent.count);
            continue;
        }
        if (sent.err == EAGAIN || sent.err == EWOULDBLOCK) {
            auto [ec] = co_await socket.async_wait(udp::socket::wait_write, kAsTuple);
            if (ec) co_return false;
            continue;
        }
        // Concerns that datagram alone; most often the ICMP answer to an
        // earlier one while OpenVPN is not there.
        base::logf_folded("hop stream from {}: send from {} to {}: {}", peer, session.local,
                          base::endpoint_text(target), text_of(sent.err));
        iov = iov.subspan(1);
    }
    co_return socket.is_open();
}

}  // namespace

const base::Error& ErrBadFrame() {
    static const base::Error& e = base::named_error(base::Error::make("bad datagram frame"));
    return e;
}

// Left uninitialised: with small datagrams and a reader that keeps up, only
// the first pages are ever touched.
FrameCutter::FrameCutter() : buf_(new uint8_t[kBufferSize]) {}

std::span<uint8_t> FrameCutter::room() {
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (kBufferSize - start_ < kMaxFrame || kBufferSize - end_ < 16 * 1024) {
        // The frame begun at start_ is shorter than a whole one, so behind
        // it there is room for at least a whole frame.
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    return {buf_.get() + end_, kBufferSize - end_};
}

void FrameCutter::took(size_t n) { end_ += n; }

base::Result<std::optional<std::span<const uint8_t>>> FrameCutter::next() {
    using Next = std::optional<std::span<const uint8_t>>;
    if (end_ - start_ < hop::kFrameHeaderLen) return Next();
    const uint8_t* at = buf_.get() + start_;
    size_t length = size_t{at[0]} | (size_t{at[1]} << 8);
    if (length == 0 || length > hop::kMaxUdpLen)
        return base::wrapf(ErrBadFrame(), "{}: length {} (1 to {})", ErrBadFrame(), length, hop::kMaxUdpLen);
    if (end_ - start_ < hop::kFrameHeaderLen + length) return Next();
    start_ += hop::kFrameHeaderLen + length;
    return Next(std::span<const uint8_t>(at + hop::kFrameHeaderLen, length));
}

SessionHint session_hint(std::span<const uint8_t> d) {
    if (d.empty()) return {};
    unsigned opcode = d[0] >> 3;
    constexpr unsigned kDataV1 = 6, kDataV2 = 9, kHighest = 11;
    if (opcode == 0 || opcode > kHighest || opcode == kDataV1) return {};
    if (opcode == kDataV2) {
        if (d.size() < 4) return {};
        uint64_t peer = (uint64_t{d[1]} << 16) | (uint64_t{d[2]} << 8) | d[3];
        // All ones: a client that has no peer ID yet.
        if (peer == 0xffffff) return {};
        return {SessionHint::Kind::kPeerId, peer};
    }
    if (d.size() < 9) return {};
    uint64_t id = 0;
    for (size_t i = 1; i < 9; i++) id = (id << 8) | d[i];
    return {SessionHint::Kind::kSessionId, id};
}

HopRelay::HopRelay(asio::ip::udp::endpoint target) : target_(std::move(target)) {}

HopRelay::~HopRelay() = default;

size_t HopRelay::sessions() const {
    std::lock_guard lk(mu_);
    return sessions_.size();
}

void HopRelay::sweep(std::chrono::steady_clock::time_point now) {
    std::erase_if(sessions_, [&](const std::shared_ptr<Session>& s) {
        return s->members.empty() && now - s->last_left >= kLinger;
    });
}

base::Result<std::shared_ptr<HopRelay::Session>> HopRelay::join(const SessionHint& hint, const Stream& stream) {
    const asio::ip::address client = stream.stream->remote_addr().ip;
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    sweep(now);
    std::shared_ptr<Session> found;
    for (const auto& s : sessions_) {
        bool same = false;
        if (hint.kind == SessionHint::Kind::kSessionId) same = s->session_id == hint.id;
        // Peer IDs are small numbers handed out in turn: anyone could send
        // one, so it counts only from where the session's client was.
        if (hint.kind == SessionHint::Kind::kPeerId) same = s->peer_id == hint.id && s->client == client;
        if (same) {
            found = s;
            break;
        }
    }
    if (!found) {
        int fd = ::socket(target_.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return base::errorf("udp socket toward {}: {}", base::endpoint_text(target_), text_of(errno));
        found = std::make_shared<Session>();
        found->fd = fd;
        found->number = ++sessions_made_;
        if (::connect(fd, target_.data(), static_cast<socklen_t>(target_.size())) != 0)
            return base::errorf("udp socket toward {}: connect: {}", base::endpoint_text(target_), text_of(errno));
        socket_buffers(fd);
        udp::endpoint local;
        socklen_t len = static_cast<socklen_t>(local.capacity());
        if (::getsockname(fd, local.data(), &len) == 0) {
            local.resize(len);
            found->local = base::endpoint_text(local);
        }
        if (hint.kind == SessionHint::Kind::kSessionId) found->session_id = hint.id;
        if (hint.kind == SessionHint::Kind::kPeerId) found->peer_id = hint.id;
        sessions_.push_back(found);
    }
    found->client = client;
    found->members.push_back({stream.id, stream.stream->executor(), stream.wake});
    // It speaks now: the replies are its to read.
    found->current.store(stream.id, std::memory_order_relaxed);
    return found;
}

void HopRelay::leave(const std::shared_ptr<Session>& session, uint64_t id) {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    auto& m = session->members;
    std::erase_if(m, [id](const Session::Member& x) { return x.id == id; });
    if (m.empty()) session->last_left = now;
    // The newest stream left takes the replies over; until the client
    // speaks again they would otherwise wait in the socket, seconds on an
    // idle tunnel.
    if (!m.empty() && session->current.load(std::memory_order_relaxed) == id) {
        session->current.store(m.back().id, std::memory_order_relaxed);
        asio::post(m.back().executor, [wake = m.back().wake] {
            if (auto t = wake.lock()) t->cancel();
        });
    }
    sweep(now);
}

void HopRelay::learn(Stream& s, const SessionHint& hint) {
    const bool sid = hint.kind == SessionHint::Kind::kSessionId;
    auto& told = sid ? s.told_session_id : s.told_peer_id;
    if (hint.kind == SessionHint::Kind::kNone || told == hint.id) return;
    // Packets that only look like OpenVPN's (a static-key peer's are random
    // bytes from the first) would change an ID with most datagrams, each
    // change a walk over every session under the lock. A client that really
    // starts a new session keeps its new ID, so once a second is enough.
    auto now = std::chrono::steady_clock::now();
    auto& at = sid ? s.told_session_at : s.told_peer_at;
    if (told && now - at < kLearnEvery) return;
    told = hint.id;
    at = now;
    std::lock_guard lk(mu_);
    // An ID belongs to one session: the latest to use it. A client that
    // starts a new OpenVPN session keeps its socket and takes the new ID.
    for (const auto& other : sessions_) {
        auto& id = sid ? other->session_id : other->peer_id;
        if (other == s.session) id = hint.id;
        else if (id == hint.id) id.reset();
    }
}

asio::awaitable<void> HopRelay::stream_to_udp(Stream& s, FrameCutter& cutter, std::span<const uint8_t> first) {
    net::BatchSender sender(net::BatchSender::Segmentation::kOn);
    std::array<iovec, kBatch> iov{};
    size_t n = 0;
    auto add = [&](std::span<const uint8_t> d) {
        learn(s, session_hint(d));
        iov[n++] = {const_cast<uint8_t*>(d.data()), d.size()};
    };
    add(first);
    for (;;) {
        for (;;) {
            auto next = cutter.next();
            if (!next.ok()) {
                // What came before the bad frame is the client's: deliver it.
                co_await send_all(*s.session, s.socket, target_, sender, std::span<iovec>(iov.data(), n), s.counts,
                                  s.peer);
                s.end(next.error());
                co_return;
            }
            if (!next.value()) break;
            add(*next.value());
            if (n == iov.size()) {
                if (!co_await send_all(*s.session, s.socket, target_, sender, iov, s.counts, s.peer)) co_return;
                n = 0;
            }
        }
        if (n > 0) {
            if (!co_await send_all(*s.session, s.socket, target_, sender, std::span<iovec>(iov.data(), n), s.counts,
                                   s.peer))
                co_return;
            n = 0;
            // The replies follow the client to the stream it speaks on now.
            if (!s.speaking()) {
                s.session->current.store(s.id, std::memory_order_relaxed);
                s.wake->cancel();
            }
        }
        auto got = co_await s.stream->read(cutter.room());
        if (!got.ok()) {
            base::Error err = got.error();
            if (base::is(err, base::ErrEOF()) && cutter.partial()) err = base::ErrUnexpectedEOF();
            s.end(err);
            co_return;
        }
        cutter.took(got.value());
    }
}

asio::awaitable<void> HopRelay::udp_to_stream(Stream& s) {
    // Every reply already waiting goes onto the stream in one write.
    hop::UdpBatchReader batch(kBatch);
    int errors = 0;
    for (;;) {
        if (s.ended) co_return;
        if (!s.speaking()) {
            // Another stream of the session reads the replies until this one
            // speaks again.
            s.wake->expires_at(asio::steady_timer::time_point::max());
            co_await s.wake->async_wait(kAsTuple);
            continue;
        }
        std::optional<base::Error> got = batch.try_receive(s.socket);
        if (!got) {
            auto [ec] = co_await s.socket.async_wait(udp::socket::wait_read, kAsTuple);
            if (ec) {
                s.end(base::errorf("udp socket: {}", base::error_text(ec)));
                co_return;
            }
            continue;
        }
        if (*got) {
            if (s.ended) co_return;
            // OpenVPN not listening (yet, or any more) comes back as an ICMP
            // error on the connected socket; the stream stays.
            if (++errors < kMaxReceiveErrors) {
                base::logf_folded("hop stream from {}: {}", s.peer, *got);
                continue;
            }
            s.end(*got);
            co_return;
        }
        errors = 0;
        auto wrote = co_await s.stream->write(batch.frames());
        if (!wrote.ok()) {
            s.end(wrote.error());
            co_return;
        }
        s.counts.to_stream += batch.count();
    }
}

asio::awaitable<base::Error> HopRelay::serve(base::StreamPtr stream, HopRelayCounts* counts) {
    auto self = shared_from_this();
    Stream s(std::move(stream), next_id_++);
    // The session is known by the first datagram: read up to it.
    FrameCutter cutter;
    std::span<const uint8_t> first;
    while (!s.ended && first.empty()) {
        auto got = co_await s.stream->read(cutter.room());
        if (!got.ok()) {
            base::Error err = got.error();
            if (base::is(err, base::ErrEOF()) && cutter.partial()) err = base::ErrUnexpectedEOF();
            s.end(err);
            break;
        }
        cutter.took(got.value());
        auto next = cutter.next();
        if (!next.ok()) s.end(next.error());
        else if (next.value()) first = *next.value();
    }
    if (!s.ended) {
        auto joined = join(session_hint(first), s);
        if (!joined.ok()) {
            s.end(joined.error());
        } else {
            s.session = joined.value();
            std::error_code ec;
            int copy = ::dup(s.session->fd);
            if (copy < 0) ec = std::error_code(errno, std::system_category());
            else s.socket.assign(target_.protocol(), copy, ec);
            if (ec) {
                if (copy >= 0) ::close(copy);
                s.end(base::errorf("udp socket toward {}: {}", base::endpoint_text(target_), base::error_text(ec)));
            } else {
                base::logf_folded("hop stream from {}: session {} on {}", s.peer, s.session->number, s.session->local);
                using namespace asio::experimental::awaitable_operators;
                co_await (stream_to_udp(s, cutter, first) && udp_to_stream(s));
            }
            leave(s.session, s.id);
        }
    }
    if (counts) *counts = s.counts;
    if (base::is(s.why, ErrBadFrame())) base::logf_folded("hop stream from {}: {}; closing it", s.peer, s.why);
    else
        base::logf_folded("hop stream from {} ended: {} ({} datagrams to {}, {} back)", s.peer, s.why, s.counts.to_udp,
                          base::endpoint_text(target_), s.counts.to_stream);
    co_return s.why;
}

}  // namespace server
