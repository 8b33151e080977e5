// The server's rows of the bad-input table: corvane-server as users run it,
// fed what a broken or hostile client sends once its handshake is through
// (frames that fail, a length past the maximum, a frame cut by the end,
// datagram frames of hopping mode that cannot be, SOCKS requests inside the
// stream that are malformed) and random datagrams on its KCP port. Every row
// shows the same three things: the server writes a line that says what
// happened, the stream the input came on ends (or the datagram is dropped),
// and serving goes on: a client that was relayed before the input still is
// afterwards and a new one is served. Then a client that floods without
// reading: the server's memory stays bounded while it waits for it.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dialer.h"
#include "hop/datagram_frames.h"
#include "hop_e2e/harness.h"
#include "obfs4/drbg.h"
#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "server/bridge_process.h"
#include "socks_e2e/chain.h"
#include "support/case_name.h"
#include "support/echo.h"
#include "support/loopback.h"
#include "support/socks5_exchange.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using servertest::BridgeProcess;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An obfs4 client of the test's own on a blocking loopback socket: it makes
// the handshake honestly and then sends whatever a row asks for, sealed with
// the session's keys or not.
class Obfs4Client {
public:
    Obfs4Client(uint16_t port, const std::string& cert) : fd_(testsupport::connect_loopback(port)) {
        if (fd_ < 0) return;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        auto c = bridge::unpack_cert(cert);
        if (!c.ok()) return;
        Bytes pad(100, 0x5a);
        obfs4::ClientHandshake hs(c.value().node_id, c.value().public_key, obfs4::generate_session_key(),
                                  obfs4::epoch_hour_now(), pad);
        if (!send_raw(Bytes(hs.request().begin(), hs.request().end()))) return;
        Bytes got;
        for (;;) {
            uint8_t b[4096];
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return;
            got.insert(got.end(), b, b + n);
            auto r = hs.parse_response(got);
            if (!r.ok()) return;
            if (!r.value()) continue;
            const auto& okm = r.value()->okm;
            enc_.emplace(obfs4::KeyMaterial(okm.data(), obfs4::kKeyMaterialLength));
            dec_.emplace(obfs4::KeyMaterial(okm.data() + obfs4::kKeyMaterialLength, obfs4::kKeyMaterialLength));
            // The masks of our length fields, to forge one; a frame sealed
            // by the encoder takes one mask as well.
            masks_.emplace(std::span<const uint8_t, obfs4::kDrbgSeedLength>(okm.data() + 48, obfs4::kDrbgSeedLength));
            pending_.assign(got.begin() + static_cast<ptrdiff_t>(r.value()->response_length), got.end());
            return;
        }
    }
    ~Obfs4Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Obfs4Client(const Obfs4Client&) = delete;
    Obfs4Client& operator=(const Obfs4Client&) = delete;

    bool ready() const { return enc_.has_value(); }
    int fd() const { return fd_; }

    // One payload frame around `payload` (at most one packet's worth).
    Bytes sealed(const Bytes& payload) {
        std::array<uint8_t, obfs4::kMaximumSegmentLength> frame;
        auto n = enc_->encode_packet(obfs4::kPacketTypePayload, payload, 0, frame);
        if (!n.ok()) return {};
        masks_->next_block();
        return Bytes(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n.value()));
    }
    // `data` as payload frames.
    Bytes sealed_all(const Bytes& data) {
        Bytes out;
        for (size_t off = 0; off < data.size(); off += obfs4::kMaxPacketPayloadLength) {
            size_t n = std::min(data.size() - off, obfs4::kMaxPacketPayloadLength);
            auto f = sealed(
                Bytes(data.begin() + static_cast<ptrdiff_t>(off), data.begin() + static_cast<ptrdiff_t>(off + n)));
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    }
    // A length field that announces `box_len`, masked as the next frame's is.
    Bytes length_field(uint16_t box_len) {
        auto b = masks_->next_block();
        uint16_t v = box_len ^ static_cast<uint16_t>(b[0] << 8 | b[1]);
        return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }

    bool send_raw(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    bool send(const Bytes& payload) { return send_raw(sealed_all(payload)); }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // n octets of payload, or fewer when the stream ends or 5 s pass quietly.
    Bytes read_payload(size_t n) {
        while (payload_.size() < n) {
            if (!decode_pending()) break;
            if (payload_.size() >= n) break;
            uint8_t b[16384];
            ssize_t k = ::recv(fd_, b, sizeof b, 0);
            if (k <= 0) break;
            pending_.insert(pending_.end(), b, b + k);
        }
        size_t take = std::min(n, payload_.size());
        Bytes out(payload_.begin(), payload_.begin() + static_cast<ptrdiff_t>(take));
        payload_.erase(payload_.begin(), payload_.begin() + static_cast<ptrdiff_t>(take));
        return out;
    }
    // True once the server has ended the connection (within 5 s).
    bool closed_by_server() {
        for (;;) {
            uint8_t b[16384];
            ssize_t k = ::recv(fd_, b, sizeof b, 0);
            if (k == 0) return true;
            if (k < 0) return errno == ECONNRESET;
        }
    }

private:
    bool decode_pending() {
        for (;;) {
            auto st = dec_->decode(pending_);
            if (!st.ok()) return false;
            if (st->consumed == 0) return true;
            if (st->plaintext) {
                auto p = obfs4::parse_packet(*st->plaintext);
                if (!p.ok()) return false;
                if (p->type == obfs4::kPacketTypePayload)
                    payload_.insert(payload_.end(), p->payload.begin(), p->payload.end());
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(st->consumed));
        }
    }

    int fd_ = -1;
    std::optional<obfs4::FrameEncoder> enc_;
    std::optional<obfs4::FrameDecoder> dec_;
    std::optional<obfs4::HashDrbg> masks_;
    Bytes pending_, payload_;
};

enum class Mode { kForward, kSocks, kHop, kKcp };

// corvane-server in one of its modes, with what it relays to.
struct Server {
    explicit Server(Mode m) : mode(m) {
        std::vector<std::string> args{"-state", dir.file("state.json")};
        switch (m) {
            case Mode::kForward: args.insert(args.end(), {"-t", tcp.address()}); break;
            case Mode::kSocks: args.insert(args.end(), {"-socks", "-socks-private"}); break;
            case Mode::kHop:
                // A seed whose one port is free now: on a busy machine a
                // fixed one may be some connection's local port.
                args.insert(args.end(), {"-h", "-r", "127.0.0.1", "-ps",
                                         std::to_string(hope2e::free_seed(1, false, hope2e::seed_start())), "-pc", "1",
                                         "-t", "127.0.0.1:" + std::to_string(udp.port())});
                break;
            case Mode::kKcp: args.insert(args.end(), {"-kcp", "-t", tcp.address()}); break;
        }
        bridge = std::make_unique<BridgeProcess>(args);
    }
    uint16_t port() const { return bridge->port(); }
    const std::string& cert() const { return bridge->cert(); }
    std::string log() { return bridge->process().stderr_text(); }

    Mode mode;
    testsupport::TcpEcho tcp;
    testsupport::UdpEcho udp;
    socke2e::TempDir dir;
    std::unique_ptr<BridgeProcess> bridge;
};

// The first datagram of an OpenVPN session (a hard reset from the client,
// with its session ID): the relay knows the session by it.
Bytes openvpn_reset(uint8_t id) { return {7 << 3, id, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0}; }

// A client served the way its mode serves: it reaches the echo peer behind
// the server and gets back what it sends.
class GoodClient {
public:
    explicit GoodClient(Server& s) : server_(s) {
        if (s.mode == Mode::kKcp) {
            proxy_ = std::make_unique<socke2e::Proxy>(s.cert(), std::vector<std::string>{"-kcp"});
            if (!proxy_->wait_listening()) return;
            tcp_ = std::make_unique<servertest::Client>(proxy_->port(), 5000ms);
            auto a = testsupport::socks5_request(*tcp_, testsupport::kSocksConnect, s.port());
            ok_ = a.reply.size() == 10 && a.reply[1] == 0;
            return;
        }
        obfs4_ = std::make_unique<Obfs4Client>(s.port(), s.cert());
        if (!obfs4_->ready()) return;
        ok_ = true;
        if (s.mode == Mode::kSocks) {
            const uint16_t p = s.tcp.port();
            obfs4_->send({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
            auto r = obfs4_->read_payload(12);
            ok_ = r.size() == 12 && r[1] == 0 && r[3] == 0;
        }
    }

    // What comes back for `what`.
    bool echoes(uint8_t what) {
        if (!ok_) return false;
        if (tcp_) {
            Bytes b(100, what);
            tcp_->send(b);
            return tcp_->recv(b.size()) == b;
        }
        if (server_.mode == Mode::kHop) {
            const Bytes frame = hop::frame_datagram(openvpn_reset(what));
            return obfs4_->send(frame) && obfs4_->read_payload(frame.size()) == frame;
        }
        Bytes b(100, what);
        return obfs4_->send(b) && obfs4_->read_payload(b.size()) == b;
    }

private:
    Server& server_;
    bool ok_ = false;
    std::unique_ptr<Obfs4Client> obfs4_;
    std::unique_ptr<socke2e::Proxy> proxy_;
    std::unique_ptr<servertest::Client> tcp_;
};

struct Row {
    std::string name;
    Mode mode;
    // What the bad client sends on its stream after the handshake (wire
    // bytes); then it shuts its sending side when `hang_up`.
    std::function<Bytes(Obfs4Client&)> stream = {};
    bool hang_up = false;
    Bytes socks_reply = {};             // what a SOCKS row hears before the end
    std::vector<Bytes> datagrams = {};  // sent to the KCP port instead
    std::string logged = {};            // the server's line about it holds this
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

Bytes random_bytes(size_t n) {
    Bytes b(n);
    randombytes_buf(b.data(), b.size());
    return b;
}

// The frames of hopping mode behind a good first one, as payload.
std::function<Bytes(Obfs4Client&)> hop_frames(Bytes after) {
    return [after](Obfs4Client& c) { return c.sealed_all(cat({hop::frame_datagram(openvpn_reset(90)), after})); };
}

// A SOCKS exchange inside the stream, as payload.
std::function<Bytes(Obfs4Client&)> inside(Bytes socks) {
    return [socks](Obfs4Client& c) { return c.sealed_all(socks); };
}

const std::vector<Row>& rows() {
    static const std::vector<Row> kAll = [] {
        std::vector<Row> r;
        // Frames after a good handshake, to -t.
        r.push_back({"frame failing its MAC",
                     Mode::kForward,
                     [](Obfs4Client& c) {
                         auto f = c.sealed(text("tampered"));
                         f.back() ^= 0x40;
                         return f;
                     },
                     false,
                     {},
                     {},
                     "ended: obfs4: frame failed authentication"});
        r.push_back({"frame length past the maximum",
                     Mode::kForward,
                     [](Obfs4Client& c) {
                         return cat({c.length_field(1447), Bytes(1447, 0)});
                     },
                     false,
                     {},
                     {},
                     "ended: obfs4: invalid frame length 1447 (allowed 16 to 1446)"});
        r.push_back({"frame length below a tag",
                     Mode::kForward,
                     [](Obfs4Client& c) {
                         return cat({c.length_field(3), Bytes(40, 0)});
                     },
                     false,
                     {},
                     {},
                     "ended: obfs4: invalid frame length 3 (allowed 16 to 1446)"});
        r.push_back({"frame cut short by the end",
                     Mode::kForward,
                     [](Obfs4Client& c) {
                         auto f = c.sealed(text("never whole"));
                         f.resize(10);
                         return f;
                     },
                     true,
                     {},
                     {},
                     "ended: unexpected EOF"});
        // Nothing of the frame in the server's buffer but what its decoder
        // has taken already.
        r.push_back({"end right after a length field",
                     Mode::kForward,
                     [](Obfs4Client& c) { return c.length_field(100); },
                     true,
                     {},
                     {},
                     "ended: unexpected EOF"});
        // Datagram frames of hopping mode, behind a good one.
        r.push_back({"datagram frame of length zero",
                     Mode::kHop,
                     hop_frames({0, 0}),
                     false,
                     {},
                     {},
                     "bad datagram frame: length 0 (1 to 65507); closing it"});
        r.push_back({"datagram frame past the largest datagram",
                     Mode::kHop,
                     hop_frames(cat({{0xe4, 0xff}, Bytes(200, 1)})),
                     false,
                     {},
                     {},
                     "bad datagram frame: length 65508 (1 to 65507); closing it"});
        r.push_back({"datagram frame cut short by the end",
                     Mode::kHop,
                     hop_frames(cat({{0x40, 0}, text("short")})),
                     true,
                     {},
                     {},
                     "ended: unexpected EOF"});
        // SOCKS inside the stream; after the bytes the client sends no more.
        r.push_back({"SOCKS version 6", Mode::kSocks, inside({6}), true, {}, {}, "error socks protocol version: 6"});
        r.push_back({"SOCKS greeting of username and password only",
                     Mode::kSocks,
                     inside({5, 1, 2}),
                     true,
                     {5, 0xff},
                     {},
                     "don't support this method USERNAME_PASSWORD"});
        r.push_back({"SOCKS address type 2",
                     Mode::kSocks,
                     inside({5, 1, 0, 5, 1, 0, 2, 127, 0, 0, 1, 0, 80}),
                     true,
                     {5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0},
                     {},
                     "unknown address type:0x2"});
        r.push_back({"SOCKS unknown command",
                     Mode::kSocks,
                     inside({5, 1, 0, 5, 9, 0, 1, 127, 0, 0, 1, 0, 80}),
                     true,
                     {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0},
                     {},
                     "unknown command:0x9"});
        r.push_back({"SOCKS request cut short",
                     Mode::kSocks,
                     inside({5, 1, 0, 5, 1, 0, 1, 127}),
                     true,
                     {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0},
                     {},
                     "unexpected EOF"});
        // Random datagrams on the KCP port: too short, and long enough to
        // be taken for a session's opening.
        r.push_back({"random UDP on the KCP port",
                     Mode::kKcp,
                     {},
                     false,
                     {},
                     {random_bytes(7), random_bytes(300), random_bytes(1400)},
                     "dropped a datagram from 127.0.0.1:"});
        return r;
    }();
    return kAll;
}

class ServerBadInput : public ::testing::TestWithParam<Row> {};

TEST_P(ServerBadInput, IsLoggedEndsItsStreamAndServingGoesOn) {
    const Row& row = GetParam();
    Server server(row.mode);
    ASSERT_TRUE(server.bridge->ok()) << server.bridge->error();
    GoodClient before(server);
    ASSERT_TRUE(before.echoes(1)) << server.log();

    if (row.stream) {
        Obfs4Client bad(server.port(), server.cert());
        ASSERT_TRUE(bad.ready()) << server.log();
        ASSERT_TRUE(bad.send_raw(row.stream(bad)));
        if (row.hang_up) bad.shutdown_write();
        if (row.mode == Mode::kSocks) {
            EXPECT_EQ(bad.read_payload(64), row.socks_reply);
        }
        EXPECT_TRUE(bad.closed_by_server()) << "the stream stayed open";
    } else {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const auto& d : row.datagrams)
            ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    }
    EXPECT_TRUE(server.bridge->process().wait_line(row.logged, 3s, true)) << server.log();

    EXPECT_TRUE(before.echoes(2)) << "a client served before the bad input no longer is\n" << server.log();
    GoodClient after(server);
    EXPECT_TRUE(after.echoes(3)) << "a new client is not served\n" << server.log();
}

INSTANTIATE_TEST_SUITE_P(Table, ServerBadInput, ::testing::ValuesIn(rows()), testsupport::row_name<Row>);

// Bad input in a burst is a line a second, not a line each: 40 streams whose
// frames fail, sent at once, give the first line and then folded ones that
// count the rest.
TEST(ServerBadInputBurst, IsFoldedIntoALineASecond) {
    constexpr int kStreams = 40;
    Server server(Mode::kForward);
    ASSERT_TRUE(server.bridge->ok()) << server.bridge->error();
    std::vector<std::unique_ptr<Obfs4Client>> bad;
    for (int i = 0; i < kStreams; i++) {
        bad.push_back(std::make_unique<Obfs4Client>(server.port(), server.cert()));
        ASSERT_TRUE(bad.back()->ready());
    }
    for (auto& c : bad) {
        auto f = c->sealed(text("tampered"));
        f.back() ^= 1;
        ASSERT_TRUE(c->send_raw(f));
    }
    for (auto& c : bad) EXPECT_TRUE(c->closed_by_server());
    // Folded lines are written once their second is over.
    EXPECT_TRUE(server.bridge->process().wait_line("more like this in the last second", 3s, true)) << server.log();
    const int lines = server.bridge->process().count_stderr("frame failed authentication");
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 4) << server.log();
    GoodClient after(server);
    EXPECT_TRUE(after.echoes(1)) << server.log();
}

// Past -hs-max, handshakes under way from anywhere, a connection is closed
// at once with a line; once the silent ones leave, a client is served.
TEST(ServerHandshakeCap, PastHsMaxAConnectionIsClosedAtOnceAndServingComesBack) {
    testsupport::TcpEcho echo;
    socke2e::TempDir dir;
    BridgeProcess bridge({"-state", dir.file("state.json"), "-t", echo.address(), "-hs-max", "2", "-hs-timeout", "30"});
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    auto silent1 = std::make_unique<servertest::Client>(bridge.port());
    auto silent2 = std::make_unique<servertest::Client>(bridge.port());
    ASSERT_TRUE(silent1->connected() && silent2->connected());
    // Counted once the server has taken them.
    std::this_thread::sleep_for(300ms);
    {
        servertest::Client third(bridge.port(), 5000ms);
        const auto start = Clock::now();
        third.send(random_bytes(10));
        EXPECT_TRUE(third.recv(1).empty());
        EXPECT_LT(Clock::now() - start, 2s) << "not closed at once";
    }
    EXPECT_TRUE(bridge.process().wait_line("too many handshakes under way", 3s, true))
        << bridge.process().stderr_text();
    silent1.reset();
    silent2.reset();
    std::this_thread::sleep_for(300ms);
    Obfs4Client good(bridge.port(), bridge.cert());
    ASSERT_TRUE(good.ready()) << bridge.process().stderr_text();
    ASSERT_TRUE(good.send(text("served")));
    EXPECT_EQ(good.read_payload(6), text("served"));
}

// Resident memory of a process, in KiB; -1 when unread.
long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A client that sends without ever reading: the echo peer behind the server
// sends everything back, the server's writes to the client stall, and from
// there every buffer on the way fills and stops. The server holds a bounded
// amount per stream meanwhile, so the client's sends stall long before it
// has sent much, and the server's memory grows by a bounded amount; another
// client is served all the while.
TEST(ServerFlood, AClientThatNeverReadsStallsAndTheServerStaysBounded) {
    constexpr size_t kCap = size_t{256} << 20;  // far more than every socket buffer on the way holds
    constexpr long kGrowthKiB = 64 << 10;
    for (Mode mode : {Mode::kForward, Mode::kSocks}) {
        SCOPED_TRACE(mode == Mode::kForward ? "-t" : "-socks");
        Server server(mode);
        ASSERT_TRUE(server.bridge->ok()) << server.bridge->error();
        GoodClient warm(server);
        ASSERT_TRUE(warm.echoes(1));
        const long rss_before = rss_kib(server.bridge->process().pid());

        Obfs4Client flood(server.port(), server.cert());
        ASSERT_TRUE(flood.ready());
        if (mode == Mode::kSocks) {
            const uint16_t p = server.tcp.port();
            flood.send({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
        }
        timeval tv{2, 0};
        ::setsockopt(flood.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const Bytes chunk(60000, 0x77);
        size_t sent = 0;
        bool stalled = false;
        const auto until = Clock::now() + 20s;
        while (!stalled && sent < kCap && Clock::now() < until) {
            Bytes wire = flood.sealed_all(chunk);
            for (size_t off = 0; off < wire.size();) {
                ssize_t n = ::send(flood.fd(), wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    stalled = true;
                    break;
                }
                off += static_cast<size_t>(n);
                sent += static_cast<size_t>(n);
            }
        }
        const long rss_after = rss_kib(server.bridge->process().pid());
        EXPECT_TRUE(stalled) << "sent " << (sent >> 20) << " MiB without a stall";
        EXPECT_LT(rss_after - rss_before, kGrowthKiB) << "from " << rss_before << " KiB to " << rss_after << " KiB";
        std::printf("[ figures  ] %s: stalled after %zu KiB sent; server RSS %ld -> %ld KiB\n",
                    mode == Mode::kForward ? "-t" : "-socks", sent >> 10, rss_before, rss_after);
        GoodClient other(server);
        EXPECT_TRUE(other.echoes(2)) << server.log();
        EXPECT_TRUE(warm.echoes(3)) << server.log();
    }
}

}  // namespace
