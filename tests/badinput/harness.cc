/*
 * Feeds bytes to the components under test over real loopback sockets or in-memory peers, and
 * collects what comes back within time limits, so that a silent component fails a test and does
 * not hang it. Bridge plays the server end of an obfs4 stream: the client's first write runs a
 * script, honest_reply derives the session keys, and only then can packets be sealed. KcpPeer
 * drives a KCP engine on its own thread and must be attached to a session before it sends. Its
 * callers and its thread share one mutex, while Bridge passes data from writes to reads through a
 * pending buffer and a timer used as a wake-up signal.
 */
#include "badinput/harness.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/runtime.h"
#include "bridge/dialer.h"
#include "obfs4/elligator/elligator.h"
#include "obfs4/ntor.h"
#include "obfs4/test_server.h"
#include "support/echo.h"

namespace badinput {

// Whitespace is dropped first, so "05 00" and "0500" both give the bytes 5 and 0. A lone last
// digit has no partner and is left out.
Bytes hex_bytes(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (!isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex_of(const Bytes& b) {
    std::string out;
    // Room for a space, two digits and the terminating null. The first byte gets no space, so n
    // bytes print as 3n - 1 characters.
    char buf[4];
    for (size_t i = 0; i < b.size(); i++) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
        out += buf;
    }
    return out;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// High byte first, as network formats want it: 0x1f90 becomes 1f 90.
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int millis_left(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // Clamped at zero because poll takes a negative timeout as "wait for ever".
    return left < 0 ? 0 : static_cast<int>(left);
}

bool readable(int fd, std::chrono::steady_clock::time_point end) {
    pollfd p{fd, POLLIN, 0};
    // poll also reports a hang-up or an error, so true means that recv will not block, not that
    // there is data. With no time left it still checks once.
    return ::poll(&p, 1, millis_left(end)) > 0;
}

}  // namespace

TcpClient::TcpClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

TcpClient::~TcpClient() { ::close(fd_); }

void TcpClient::send(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a
        // connection closed by the server from killing the test with SIGPIPE; the send just stops,
        // and the caller's reads show the outcome.
        ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void TcpClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

Bytes TcpClient::read_n(size_t n, std::chrono::milliseconds limit) {
    // One deadline covers the whole call, so a peer that sends a byte at a time cannot stretch it.
    auto end = std::chrono::steady_clock::now() + limit;
    Bytes out;
    uint8_t buf[4096];
    while (out.size() < n && readable(fd_, end)) {
        // Asks for no more than is still missing, so bytes past n stay in the socket for the next
        // read.
        ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes TcpClient::read_all(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    Bytes out;
    uint8_t buf[4096];
    while (readable(fd_, end)) {
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        // A close, a reset and the time limit all end the read the same way, and the caller gets
        // whatever had arrived.
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool TcpClient::closed_by_peer(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    if (!readable(fd_, end)) return false;
    uint8_t b;
    ssize_t got = ::recv(fd_, &b, 1, 0);
    // A reset counts as closed, like an orderly end. If a byte arrives instead, it is consumed and
    // the answer is false, as it is when the limit passes.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

std::string TcpClient::local_text() const { return "127.0.0.1:" + std::to_string(bound_port(fd_)); }

UdpSocket::UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel choose a free port, which port() then reads back.
    auto a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpSocket::~UdpSocket() { ::close(fd_); }

uint16_t UdpSocket::port() const { return bound_port(fd_); }

void UdpSocket::send_to(const Bytes& b, uint16_t port) {
    auto a = loopback(port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<Bytes> UdpSocket::receive(std::chrono::milliseconds limit) {
    if (!readable(fd_, std::chrono::steady_clock::now() + limit)) return std::nullopt;
    // Larger than the biggest UDP payload over IPv4, so nothing is cut off. An empty datagram
    // gives an empty value, which differs from nullopt for no datagram.
    Bytes buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

uint16_t tcp_echo_port() {
    // Started on first use and shared by all later callers until the process ends.
    static testsupport::TcpEcho echo;
    return echo.port();
}

uint16_t udp_echo_port() {
    static testsupport::UdpEcho echo;
    return echo.port();
}

namespace {

// The shared pointers are taken by value, so the coroutine keeps server and listener alive while
// it runs detached from its SocksServer.
asio::awaitable<void> serve_task(std::shared_ptr<socks5::Server> s, std::shared_ptr<socks5::TcpListener> l) {
    co_await s->serve(l);
}

}  // namespace

SocksServer::SocksServer() : srv_(std::make_shared<socks5::Server>()), log_(std::make_shared<LogSink>()) {
    srv_->bind_ip = "127.0.0.1";
    // The callback holds its own reference to the sink, so a line logged while the SocksServer is
    // being destroyed still has somewhere to go.
    srv_->error_log = [log = log_](const std::string& line) { log->add(line); };
    auto l = base::block_on(socks5::TcpListener::listen("127.0.0.1:0"));
    if (!l.ok()) throw std::runtime_error(l.error().text());
    // The socket is already listening on its kernel-chosen port here, so a client can connect as
    // soon as the constructor returns, even if the serving task has not started.
    port_ = l.value()->addr().port;
    base::spawn(serve_task(srv_, l.value()));
}

SocksServer::~SocksServer() { srv_->close(); }

testsupport::Socks5Answer socks_connect(TcpClient& c, uint16_t port) {
    return testsupport::socks5_request(c, testsupport::kSocksConnect, port);
}

uint16_t socks_associate(TcpClient& c, uint16_t client_port) {
    auto a = testsupport::socks5_request(c, testsupport::kSocksUdpAssociate, client_port);
    // A good answer is method 05 00 and a ten-byte reply: four header bytes, an IPv4 address and a
    // port, with status 0. Anything else gives 0, which is no usable port.
    if (a.method != Bytes{5, 0} || a.reply.size() != 10 || a.reply[1] != 0) return 0;
    return a.bound_port();
}

Identity Identity::make(uint8_t tag) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    Identity i;
    // The keys follow from the tag alone, so each run uses the same identity. Tag 1 gives private
    // bytes 13, 14, 15 and so on, and id bytes 1, 4, 7 and so on.
    for (size_t k = 0; k < i.b.size(); k++) i.b[k] = static_cast<uint8_t>(tag * 13 + k);
    crypto_scalarmult_base(i.pub_b.data(), i.b.data());
    for (size_t k = 0; k < i.id.size(); k++) i.id[k] = static_cast<uint8_t>(tag + 3 * k);
    return i;
}

std::array<uint8_t, 52> Identity::mac_key() const {
    // The public key comes first and the id behind it, 32 + 20 = 52 bytes. Both ends must join
    // them in this order or their marks and MACs differ.
    std::array<uint8_t, 52> k;
    std::memcpy(k.data(), pub_b.data(), 32);
    std::memcpy(k.data() + 32, id.data(), 20);
    return k;
}

std::string Identity::cert() const { return bridge::pack_cert(id, pub_b); }

namespace {

// A view, not a copy: the string must outlive its use. A temporary passed within the same call
// expression lives long enough.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Bridge::Bridge(Identity who, Script script)
    : who_(who), script_(std::move(script)), waker_(std::make_shared<asio::steady_timer>(base::executor())) {}

std::array<uint8_t, 16> Bridge::mark(std::span<const uint8_t> repr) const {
    return obfs4test::hmac16(who_.mac_key(), repr, {});
}

std::array<uint8_t, 16> Bridge::mac(std::span<const uint8_t> up_to_mark) const {
    // The hour is part of the MAC, so epoch_ must have been set by the first write before this is
    // called.
    return obfs4test::hmac16(who_.mac_key(), up_to_mark, bytes_of(epoch_));
}

asio::awaitable<base::Result<size_t>> Bridge::write(std::span<const uint8_t> buf) {
    if (closed_) co_return base::Result<size_t>(0, base::Error::make("use of closed network connection"));
    // An empty request_ marks the first write, which must hold the client's whole handshake. Later
    // writes are taken as encrypted frames.
    if (request_.empty()) {
        // The client's request, checked as a server checks it: the mark
        // behind the padding, then the MAC under the hour before, of or
        // after our clock, whose hour our reply's MAC then uses.
        request_.assign(buf.begin(), buf.end());
        int64_t now = obfs4::epoch_hour_now();
        epoch_ = std::to_string(now);
        if (request_.size() >= obfs4::kClientHandshakeLength) {
            // The last 32 bytes are the mark and the MAC, 16 each: in a request of 500 bytes the
            // mark starts at 468 and the MAC at 484. If the mark or MAC does not match, epoch_
            // stays at our own hour and the script still runs.
            size_t pos = request_.size() - 32;
            auto m = mark(std::span<const uint8_t>(request_).first(32));
            if (std::memcmp(m.data(), request_.data() + pos, 16) == 0) {
                for (int64_t e : {now, now - 1, now + 1}) {
                    auto want = obfs4test::hmac16(who_.mac_key(), std::span<const uint8_t>(request_).first(pos + 16),
                                                  bytes_of(std::to_string(e)));
                    if (std::memcmp(want.data(), request_.data() + pos + 16, 16) == 0) epoch_ = std::to_string(e);
                }
            }
        }
        // Runs before the write returns, so whatever the script queues is already pending when the
        // client reads its reply.
        script_(*this);
        co_return buf.size();
    }
    // The decoder exists only after honest_reply. Without it, later writes are accepted and
    // dropped.
    if (fromClient_) {
        clientBytes_.insert(clientBytes_.end(), buf.begin(), buf.end());
        for (;;) {
            auto st = fromClient_->decode(clientBytes_);
            if (!st.ok()) break;
            clientBytes_.erase(clientBytes_.begin(), clientBytes_.begin() + static_cast<ptrdiff_t>(st->consumed));
            // Nothing consumed means more bytes are needed, so the rest waits in clientBytes_ for
            // the next write. Without this check the loop would spin.
            if (st->consumed == 0) break;
            if (!st->plaintext) continue;
            auto p = obfs4::parse_packet(*st->plaintext);
            if (p.ok() && p->type == obfs4::kPacketTypePayload && !p->payload.empty() && echo)
                send(packet(obfs4::kPacketTypePayload, p->payload));
        }
    }
    co_return buf.size();
}

asio::awaitable<base::Result<size_t>> Bridge::read(std::span<uint8_t> buf) {
    // Even with no read deadline set, a read ends in a timeout after 5 seconds.
    auto limit = std::chrono::steady_clock::now() + 5s;
    if (readDeadline_ && *readDeadline_ < limit) limit = *readDeadline_;
    for (;;) {
        if (closed_) co_return base::Error::make("use of closed network connection");
        // Pending bytes are checked before the hang-up, so everything sent ahead of hang_up() is
        // delivered before the EOF. A close comes before both and discards what is pending.
        if (!pending_.empty()) {
            size_t n = std::min(buf.size(), pending_.size());
            std::copy(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n), buf.begin());
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
            co_return n;
        }
        if (hungUp_) co_return base::ErrEOF();
        if (std::chrono::steady_clock::now() >= limit) co_return base::ErrTimeout();
        auto waker = waker_;
        waker->expires_at(limit);
        // The wait ends by expiry or by wake() cancelling it. The code is ignored either way,
        // because the loop looks at the state again to find out which it was.
        std::error_code ec;
        co_await waker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

base::Error Bridge::close() {
    if (closed_) return base::Error::make("use of closed network connection");
    closed_ = true;
    wake();
    return {};
}

base::NetAddr Bridge::local_addr() const { return {"tcp", asio::ip::make_address("127.0.0.1"), 1111}; }
base::NetAddr Bridge::remote_addr() const { return {"tcp", asio::ip::make_address("127.0.0.2"), 2222}; }
asio::any_io_executor Bridge::executor() const { return base::executor(); }

void Bridge::wake() { waker_->cancel(); }

void Bridge::send(const Bytes& b) {
    // Appended as a plain byte stream: several sends can come out of one read, and one send can be
    // split over many.
    pending_.insert(pending_.end(), b.begin(), b.end());
    wake();
}

void Bridge::hang_up() {
    hungUp_ = true;
    wake();
}

// Builds the server's reply as representative, auth, padding, mark and MAC, then sets up both
// directions' keys. It reads the client's representative from request_, so it belongs in a script,
// and must come before anything that seals or masks.
Bytes Bridge::honest_reply(size_t pad_len) {
    std::array<uint8_t, 32> xr;
    std::memcpy(xr.data(), request_.data(), 32);
    auto pub_x = obfs4::representative_to_public(xr);
    auto eph = obfs4::generate_session_key();
    auto nt = obfs4::ntor_server(eph.private_key, eph.public_key, who_.b, who_.pub_b, who_.id, pub_x);
    Bytes out(eph.representative.begin(), eph.representative.end());
    out.insert(out.end(), nt.auth.begin(), nt.auth.end());
    Bytes pad(pad_len);
    randombytes_buf(pad.data(), pad.size());
    out.insert(out.end(), pad.begin(), pad.end());
    auto m = mark(eph.representative);
    out.insert(out.end(), m.begin(), m.end());
    // At this point `out` ends with the mark, which is exactly what the MAC covers. Appending
    // anything earlier would change it.
    auto mc = mac(out);
    out.insert(out.end(), mc.begin(), mc.end());

    okm_.emplace();
    obfs4::ntor_kdf(nt.key_seed, *okm_);
    // The first half of the key material is for client to server and the second for server to
    // client. Within a half, the mask seed starts at 48, behind the key (32) and the nonce prefix
    // (16).
    const uint8_t* to_client = okm_->data() + obfs4::kKeyMaterialLength;
    masks_.emplace(std::span<const uint8_t, obfs4::kDrbgSeedLength>(to_client + 48, obfs4::kDrbgSeedLength));
    fromClient_.emplace(obfs4::KeyMaterial(okm_->data(), obfs4::kKeyMaterialLength));
    counter_ = 1;
    return out;
}

uint16_t Bridge::next_mask() {
    // Each call uses up one block of the mask stream. The client steps through the same stream, so
    // it must be called exactly once per frame.
    auto b = masks_->next_block();
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

Bytes Bridge::seal(std::span<const uint8_t> plain) {
    // Server to client: secretbox key (32), nonce prefix (16), mask seed.
    const uint8_t* keys = okm_->data() + obfs4::kKeyMaterialLength;
    uint8_t nonce[24];
    std::memcpy(nonce, keys + 32, 16);
    // The counter fills the last eight nonce bytes, high byte first: counter 1 gives seven zeros
    // and a 1. The client counts along, so frames have to be sent in the order they were sealed.
    for (int i = 0; i < 8; i++) nonce[16 + i] = static_cast<uint8_t>(counter_ >> (8 * (7 - i)));
    counter_++;
    Bytes out(2 + 16 + plain.size());
    crypto_secretbox_detached(out.data() + 18, out.data() + 2, plain.data(), plain.size(), nonce, keys);
    // The length covers tag and ciphertext but not its own two bytes. Three plain bytes give a
    // length of 19, masked, and a frame of 21 bytes.
    uint16_t len = static_cast<uint16_t>(16 + plain.size()) ^ next_mask();
    out[0] = static_cast<uint8_t>(len >> 8);
    out[1] = static_cast<uint8_t>(len);
    return out;
}

Bytes Bridge::packet(uint8_t type, std::span<const uint8_t> payload, size_t pad) {
    Bytes plain{type, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    plain.insert(plain.end(), payload.begin(), payload.end());
    // Padding is zero bytes behind the payload and is not counted in the length field. A two-byte
    // payload with pad 3 gives 3 + 2 + 3 = 8 plain bytes.
    plain.resize(plain.size() + pad);
    return seal(plain);
}

// Lets a script announce any length without a box behind it. It uses up a mask as a real frame
// would, but leaves counter_ alone.
Bytes Bridge::length_field(uint16_t box_len) { return be16(box_len ^ next_mask()); }

namespace {

uint32_t clock_ms() {
    using namespace std::chrono;
    // The cut to 32 bits makes the clock wrap after about 49 days, which is why times are compared
    // through diff32.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

KcpPeer::KcpPeer() : thread_([this] { loop(); }) {}

KcpPeer::~KcpPeer() {
    // The loop tests the flag on each round and waits at most 5 ms for a datagram, so the join is
    // short.
    stop_ = true;
    thread_.join();
}

void KcpPeer::attach(uint32_t conv, uint16_t session_port) {
    std::lock_guard lk(mu_);
    sessionPort_ = session_port;
    // The engine calls this output function from inside its own calls, which are made with mu_
    // held, so it reads sessionPort_ without locking. Taking the mutex here would deadlock.
    engine_ = std::make_unique<kcp::Engine>(
        conv, [this](std::span<const uint8_t> d) { sock_.send_to(Bytes(d.begin(), d.end()), sessionPort_); });
}

void KcpPeer::send_raw(const Bytes& datagram) {
    std::lock_guard lk(mu_);
    sock_.send_to(datagram, sessionPort_);
}

void KcpPeer::send_message(const Bytes& message) {
    std::lock_guard lk(mu_);
    // Only hands the message to the engine; the flush in loop() drives the sending.
    engine_->send(message);
}

std::optional<Bytes> KcpPeer::next_message(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // The wait gives up mu_, so the loop can go on receiving. Testing the queue first also catches
    // a message that arrived before this call.
    if (!cv_.wait_for(lk, limit, [&] { return !got_.empty(); })) return std::nullopt;
    Bytes m = std::move(got_.front());
    got_.pop_front();
    return m;
}

void KcpPeer::loop() {
    uint32_t next_flush = clock_ms();
    Bytes msg(kcp::kMss * kcp::kRcvWnd);
    while (!stop_) {
        // Received before the lock is taken, so callers are not held up while the socket is idle.
        // A datagram that arrives before attach() is dropped.
        auto d = sock_.receive(5ms);
        std::lock_guard lk(mu_);
        if (!engine_) continue;
        uint32_t now = clock_ms();
        if (d) engine_->input(*d, now);
        // A signed difference still works when the clock wraps. With a flush due at 100, a round
        // at 98 skips it and one at 103 flushes and sets the next for 113.
        if (kcp::diff32(now, next_flush) >= 0) {
            engine_->flush(now);
            next_flush = now + 10;
        }
        // Takes out all complete messages, as one datagram can finish several. Zero is a valid,
        // empty message; a negative result means there is none.
        for (int n; (n = engine_->recv(msg)) >= 0;) {
            got_.emplace_back(msg.begin(), msg.begin() + n);
            cv_.notify_all();
        }
    }
    std::lock_guard lk(mu_);
    if (engine_) engine_->release();
}

std::string capture_stdout(const std::function<void()>& fn) {
    // Text buffered earlier must reach the real stdout now, or it would end up in the capture.
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    int saved = ::dup(1);
    ::dup2(fileno(tmp), 1);
    fn();
    // Flushed before descriptor 1 is put back, or the tail of the captured text would go to the
    // real stdout.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    // The duplicated descriptor shares its file position with `tmp`, which now stands at the end
    // of what was written.
    std::rewind(tmp);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

}  // namespace badinput
