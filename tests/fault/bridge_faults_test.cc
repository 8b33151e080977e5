// SOCKS mode when the obfs4 side fails: a bridge that crashes in the middle
// of transfers and comes back, and bridges that accept and then say nothing,
// babble, or hang up half way through their handshake reply. In every case
// the connections concerned end with a clear error, every other connection
// keeps its bytes intact, and corvane-client keeps serving.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fault/rig.h"
#include "hop_e2e/harness.h"
#include "peers/kcp_peer/kcp_peer.h"
#include "peers/obfs4_server.h"
#include "socks_e2e/chain.h"
#include "support/loopback.h"

namespace {

using namespace rig;
using namespace asio::experimental::awaitable_operators;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---- a bridge killed mid-transfer ----

// One long transfer through the proxy, paced so that it is still running
// when the test acts. Progress is read by the test's thread.
struct Lane {
    std::atomic<uint64_t> verified{0};  // bytes that came back intact so far
    std::atomic<bool> over{false};
    std::string failure;    // corruption, or an end it should not have had
    std::string end;        // how it ended, when it ended early
    bool complete = false;  // every byte back and a clean end
    Clock::time_point ended_at;
};

asio::awaitable<void> run_lane(tcp::endpoint proxy, uint16_t bridge_port, uint64_t seed, uint64_t total, Lane* lane) {
    auto finish = [lane] {
        lane->ended_at = Clock::now();
        lane->over = true;
    };
    tcp::socket s(co_await asio::this_coro::executor);
    Dialed d = co_await socks5_connect(s, proxy, bridge_port);
    if (d.rep != 0) {
        lane->failure = d.error.empty() ? fmt::format("CONNECT answered with REP {}", d.rep) : d.error;
        co_return finish();
    }
    auto hdr = counted_header(total);
    co_await asio::async_write(s, asio::buffer(hdr), kUseTuple);

    auto sender = [&]() -> asio::awaitable<void> {
        constexpr size_t kChunk = 32 << 10;
        std::vector<uint8_t> buf(kChunk);
        asio::steady_timer pace(s.get_executor());
        for (uint64_t sent = 0; sent < total && !lane->over;) {
            size_t k = static_cast<size_t>(std::min<uint64_t>(kChunk, total - sent));
            fill_pattern(seed, sent, buf.data(), k);
            auto [err, w] = co_await asio::async_write(s, asio::buffer(buf.data(), k), kUseTuple);
            if (err) co_return;  // the receiver tells how the lane ended
            sent += k;
            pace.expires_after(2ms);
            co_await pace.async_wait(kUseTuple);
        }
    };
    auto receiver = [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64 << 10);
        uint64_t got = 0;
        while (got < total) {
            auto [err, r] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
            if (r > 0) {
                int64_t bad = first_mismatch(seed, got, buf.data(), r);
                if (bad >= 0) {
                    lane->failure = fmt::format("came back altered at offset {}", bad);
                    break;
                }
                got += r;
                lane->verified = got;
            }
            if (err) {
                lane->end = err.message();
                break;
            }
        }
        if (got == total && lane->failure.empty()) {
            auto why = co_await expect_end(s, 10s);
            if (why.empty()) lane->complete = true;
            else lane->failure = "after the echo: " + why;
        }
        finish();
        std::error_code ec;
        s.cancel(ec);  // the sender may still wait on the pace timer or a write
    };
    co_await (sender() && receiver());
}

TEST(BridgeFault, KilledMidTransferEndsOnlyItsConnectionsAndServesAgainOnceBack) {
    constexpr int kPerBridge = 6;
    constexpr uint64_t kTotal = 24 << 20;  // more than a paced lane moves before the kill and well after it
    CountedEcho dest;
    socke2e::TempDir state_a;
    testpeers::Obfs4ServerOptions oa;
    oa.orport = dest.address();
    oa.state_dir = state_a.path();
    auto a = std::make_unique<testpeers::Obfs4Server>(oa);
    ASSERT_TRUE(a->ok()) << a->error();
    // The proxy dials every CONNECT with one certificate, so the second
    // bridge shares the first one's identity.
    testpeers::Obfs4ServerOptions ob;
    ob.orport = dest.address();
    ob.state_json = socke2e::read_file(state_a.file("obfs4_state.json"));
    testpeers::Obfs4Server b(ob);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_EQ(b.cert(), a->cert());
    const uint16_t port_a = static_cast<uint16_t>(a->port()), port_b = static_cast<uint16_t>(b.port());
    const std::string cert = a->cert();

    auto proxy = Corvane::socks(cert);
    ASSERT_TRUE(proxy->wait_listening()) << proxy->log();

    ClientLoop loop;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 2 * kPerBridge; i++) {
        lanes.push_back(std::make_unique<Lane>());
        uint16_t port = i < kPerBridge ? port_a : port_b;
        done.push_back(loop.spawn(run_lane(proxy->endpoint(), port, 100 + i, kTotal, lanes.back().get())));
    }
    auto on_a = [&](int i) { return i < kPerBridge; };

    // Every lane in full flow first.
    auto until = Clock::now() + 60s;
    auto all_moving = [&] {
        for (auto& l : lanes)
            if (l->verified < (1u << 20) || l->over) return false;
        return true;
    };
    while (!all_moving() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(all_moving()) << "lanes did not get going; proxy log:\n" << proxy->log();

    a->kill();
    auto killed_at = Clock::now();
    std::vector<uint64_t> at_kill;
    for (auto& l : lanes) at_kill.push_back(l->verified);

    for (auto& f : done) ASSERT_EQ(f.wait_for(180s), std::future_status::ready) << "a lane never ended";
    for (int i = 0; i < 2 * kPerBridge; i++) {
        SCOPED_TRACE(fmt::format("lane {} via bridge {}", i, on_a(i) ? "A (killed)" : "B"));
        const Lane& l = *lanes[i];
        EXPECT_EQ(l.failure, "");
        if (on_a(i)) {
            EXPECT_FALSE(l.complete);
            EXPECT_LT(l.verified, kTotal);
            EXPECT_LT(std::chrono::duration<double>(l.ended_at - killed_at).count(), 10.0)
                << "the connection outlived its bridge";
        } else {
            EXPECT_TRUE(l.complete) << "ended early: " << l.end;
            EXPECT_LT(at_kill[i], kTotal) << "finished before the kill: the lane proves nothing";
        }
    }
    std::printf("[ figures  ] at the kill each lane had moved %.1f to %.1f MiB of %llu MiB\n",
                *std::min_element(at_kill.begin(), at_kill.end()) / 1048576.0,
                *std::max_element(at_kill.begin(), at_kill.end()) / 1048576.0, (unsigned long long)(kTotal >> 20));
    std::set<std::string> endings;
    for (int i = 0; i < kPerBridge; i++) endings.insert(lanes[i]->end);
    std::printf("[ figures  ] the killed bridge's connections ended with: %s\n",
                fmt::format("{}", fmt::join(endings, "; ")).c_str());

    // While A is down its CONNECTs fail at once; B serves on.
    Dialed refused;
    {
        auto f = loop.spawn([](tcp::endpoint at, uint16_t port, Dialed* out) -> asio::awaitable<void> {
            tcp::socket s(co_await asio::this_coro::executor);
            *out = co_await socks5_connect(s, at, port);
        }(proxy->endpoint(), port_a, &refused));
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    }
    EXPECT_EQ(refused.rep, 4) << refused.error;
    EXPECT_LT(refused.seconds, 5.0);
    EXPECT_TRUE(proxy->wait_log("cannot dial: ", 1)) << proxy->log();
    EXPECT_EQ(loop.spawn(counted_exchange(proxy->endpoint(), port_b, 7, 1 << 20)).get(), "");

    // A comes back on its port with its state directory, hence its identity.
    a.reset();
    testpeers::Obfs4ServerOptions again = oa;
    again.bind = "127.0.0.1:" + std::to_string(port_a);
    a = std::make_unique<testpeers::Obfs4Server>(again);
    ASSERT_TRUE(a->ok()) << a->error();
    ASSERT_EQ(a->cert(), cert);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(loop.spawn(counted_exchange(proxy->endpoint(), i % 2 ? port_b : port_a, 900 + i, 1 << 20)).get(), "")
            << "exchange " << i << " after the restart";
    EXPECT_TRUE(proxy->alive()) << proxy->log();
}

// ---- bridges that break the handshake ----

// Accepts and then never says a word.
void silent(int fd) {
    uint8_t buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Answers the handshake with 16 KiB of noise, then nothing.
void babbler(int fd) {
    std::vector<uint8_t> noise(16 << 10);
    randombytes_buf(noise.data(), noise.size());
    hope2e::write_all(fd, noise);
    silent(fd);
}

// A man in the middle before a real obfs4proxy: passes the client's request
// on, finds where the server's handshake reply ends (its mark sits right
// before its MAC, and anyone holding the certificate can compute the mark),
// forwards half of the reply and hangs up.
class HalfReply {
public:
    HalfReply(const std::string& cert, uint16_t upstream_port) : upstream_port_(upstream_port) {
        uint8_t raw[52];
        size_t len = 0;
        if (sodium_base642bin(raw, sizeof raw, cert.data(), cert.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
            len != 52)
            return;
        // The mark's key is B | NODEID; the certificate holds NODEID | B.
        std::memcpy(key_, raw + 20, 32);
        std::memcpy(key_ + 32, raw, 20);
        ok_ = true;
    }
    bool ok() const { return ok_; }
    size_t forwarded() const { return forwarded_.load(); }
    size_t reply_length() const { return reply_length_.load(); }

    void operator()(int fd) {
        int up = testsupport::connect_loopback(upstream_port_);
        if (up < 0) return;
        std::thread request([fd, up] {
            uint8_t buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                if (!hope2e::write_all(up, hope2e::Bytes(buf, buf + n))) break;
        });
        hope2e::Bytes reply;
        size_t end = 0;
        uint8_t buf[4096];
        while (end == 0) {
            ssize_t n = read(up, buf, sizeof buf);
            if (n <= 0) break;
            reply.insert(reply.end(), buf, buf + n);
            end = reply_end(reply);
        }
        if (end > 0) {
            reply_length_ = end;
            hope2e::Bytes half(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(end / 2));
            hope2e::write_all(fd, half);
            forwarded_ = half.size();
        }
        shutdown(fd, SHUT_RDWR);  // the fd itself belongs to ScriptedSide
        shutdown(up, SHUT_RDWR);
        request.join();
        close(up);
    }

private:
    // Y' (32) | AUTH (32) | padding | M_S (16) | MAC_S (16): the offset right
    // after MAC_S, or 0 while it has not arrived.
    size_t reply_end(const hope2e::Bytes& r) const {
        if (r.size() < 96) return 0;
        uint8_t mac[crypto_auth_hmacsha256_BYTES];
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, key_, sizeof key_);
        crypto_auth_hmacsha256_update(&st, r.data(), 32);
        crypto_auth_hmacsha256_final(&st, mac);
        auto it = std::search(r.begin() + 64, r.end(), mac, mac + 16);
        if (it == r.end()) return 0;
        size_t pos = static_cast<size_t>(it - r.begin());
        return pos + 32 <= r.size() ? pos + 32 : 0;
    }

    uint16_t upstream_port_;
    uint8_t key_[52] = {};
    bool ok_ = false;
    std::atomic<size_t> forwarded_{0}, reply_length_{0};
};

// A UDP port that takes every datagram and answers none: a KCP bridge that
// has gone quiet.
class SilentUdp {
public:
    SilentUdp() {
        fd_ = testsupport::bind_loopback(SOCK_DGRAM, port_);
        if (fd_ < 0) throw std::runtime_error("silent UDP port: cannot bind 127.0.0.1");
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            uint8_t buf[2048];
            while (!stop_)
                if (recv(fd_, buf, sizeof buf, 0) > 0) datagrams_++;
        });
    }
    ~SilentUdp() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int datagrams() const { return datagrams_.load(); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> datagrams_{0};
    std::thread thread_;
};

struct BadBridge {
    const char* name;
    uint16_t port;
    bool kcp;
    const char* error;   // what the proxy logs for it
    double min_seconds;  // the reply 4 comes no sooner...
    double max_seconds;  // ...and no later than this
};

TEST(BridgeFault, BrokenHandshakesFailWithinTheirDeadlineWhileOthersAreServed) {
    ASSERT_GE(sodium_init(), 0);
    CountedEcho dest;
    testpeers::Obfs4Server good(dest.address());
    ASSERT_TRUE(good.ok()) << good.error();
    auto kcp_good = peers::KcpPeer::pipe(good.address());

    hope2e::ScriptedSide quiet(silent);
    hope2e::ScriptedSide noisy(babbler);
    HalfReply half_script(good.cert(), static_cast<uint16_t>(good.port()));
    ASSERT_TRUE(half_script.ok());
    hope2e::ScriptedSide half([&](int fd) { half_script(fd); });
    SilentUdp quiet_udp;

    auto tcp_proxy = Corvane::socks(good.cert());
    auto kcp_proxy = Corvane::socks(good.cert(), true);
    ASSERT_TRUE(tcp_proxy->wait_listening()) << tcp_proxy->log();
    ASSERT_TRUE(kcp_proxy->wait_listening()) << kcp_proxy->log();

    // A silent TCP peer costs the whole 60-second handshake deadline, so all
    // the cases run at once.
    const std::vector<BadBridge> cases = {
        {"silent TCP bridge", static_cast<uint16_t>(quiet.port()), false, "obfs4 handshake: i/o timeout", 59.0, 70.0},
        {"bridge answering noise", static_cast<uint16_t>(noisy.port()), false,
         "obfs4 handshake: server mark not found in the first 8192 bytes", 0, 5.0},
        {"bridge hanging up half way through its reply", static_cast<uint16_t>(half.port()), false,
         "obfs4 handshake: EOF", 0, 5.0},
        // Over KCP nothing acknowledges the hello, so the session gives the
        // peer up first.
        {"silent KCP bridge", quiet_udp.port(), true, "obfs4 handshake: kcp: the peer stopped answering", 4.5, 9.0},
    };
    ClientLoop loop;
    std::vector<Dialed> dialed(cases.size());
    std::vector<std::future<void>> pending;
    for (size_t i = 0; i < cases.size(); i++) {
        tcp::endpoint via = cases[i].kcp ? kcp_proxy->endpoint() : tcp_proxy->endpoint();
        pending.push_back(loop.spawn([](tcp::endpoint proxy, uint16_t port, Dialed* out) -> asio::awaitable<void> {
            tcp::socket s(co_await asio::this_coro::executor);
            *out = co_await socks5_connect(s, proxy, port);
        }(via, cases[i].port, &dialed[i])));
    }

    // Meanwhile the same proxies serve everyone else.
    int served = 0;
    std::vector<std::string> failures;
    auto until = Clock::now() + 75s;
    auto waiting = [&] {
        for (auto& f : pending)
            if (f.wait_for(0ms) != std::future_status::ready) return true;
        return false;
    };
    for (uint64_t i = 0; waiting() && Clock::now() < until; i++) {
        auto f = loop.spawn(
            counted_exchange(tcp_proxy->endpoint(), static_cast<uint16_t>(good.port()), 5000 + i, 64 << 10));
        if (f.wait_for(30s) != std::future_status::ready) {
            failures.push_back("exchange " + std::to_string(i) + " hung");
            break;
        }
        std::string why = f.get();
        if (why.empty()) served++;
        else failures.push_back("exchange " + std::to_string(i) + ": " + why);
        std::this_thread::sleep_for(200ms);
    }
    for (auto& f : pending) ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "a CONNECT got no answer";

    EXPECT_TRUE(failures.empty()) << failures.front();
    // One every few seconds is plenty to show that serving went on; a busy
    // CI machine manages far more.
    EXPECT_GE(served, 20) << "too few exchanges while the bad dials waited";
    EXPECT_GT(half_script.forwarded(), 0u) << "the man in the middle never saw a whole reply";
    EXPECT_GT(quiet_udp.datagrams(), 0) << "the KCP handshake never went out";
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(dialed[i].rep, 4) << dialed[i].error;  // kHostUnreachable
        EXPECT_GE(dialed[i].seconds, cases[i].min_seconds);
        EXPECT_LE(dialed[i].seconds, cases[i].max_seconds);
        Corvane& p = cases[i].kcp ? *kcp_proxy : *tcp_proxy;
        p.wait_log(cases[i].error, 1);
        EXPECT_EQ(lines_with(p.log(), cases[i].error).size(), 1u) << p.log();
        std::printf("[ figures  ] %s: REP %d after %.2f s\n", cases[i].name, dialed[i].rep, dialed[i].seconds);
    }
    std::printf("[ figures  ] %d exchanges served meanwhile; half of a %zu-byte reply forwarded\n", served,
                half_script.reply_length());

    // The KCP proxy, too, still dials a bridge that answers.
    EXPECT_EQ(loop.spawn(counted_exchange(kcp_proxy->endpoint(), kcp_good->port(), 77, 256 << 10, 0ms)).get(), "")
        << kcp_proxy->log();
    EXPECT_TRUE(tcp_proxy->alive());
    EXPECT_TRUE(kcp_proxy->alive());
}

}  // namespace
