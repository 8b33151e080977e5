// Probe resistance of the running program: what a censor's scanner sends
// (random bytes, a hello cut short, a recorded hello sent again, a hello made
// for another bridge) gets no byte back and a close only once the
// connection's drawn deadline has come, while real clients keep being served.
// The hellos are obfs4proxy's own, recorded off the wire.
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "obfs4/base64.h"
#include "obfs4/server_handshake.h"
#include "peers/obfs4_client.h"
#include "server/bridge_process.h"
#include "socks_e2e/chain.h"
#include "support/echo.h"
#include "support/loopback.h"
#include "support/pattern.h"
#include "support/socks5_exchange.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using servertest::BridgeProcess;
using servertest::Client;

// -hs-timeout 4: a refused or unfinished connection closes 2 to 4 s after it came.
constexpr auto kTimeout = 4s;

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    randombytes_buf(v.data(), v.size());
    return v;
}

// What obfs4proxy's client sends to a bridge with `cert`: a listener of our
// own takes its connection and keeps what arrives until the client has been
// quiet for half a second (it sends its hello in one go, then waits).
std::vector<uint8_t> record_hello(testpeers::Obfs4Client& theirs, const std::string& cert) {
    uint16_t port = 0;
    int l = testsupport::listen_loopback(port, 4);
    if (l < 0) return {};
    auto recorded = std::async(std::launch::async, [l] {
        std::vector<uint8_t> got;
        pollfd p{l, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return got;
        int c = ::accept(l, nullptr, nullptr);
        if (c < 0) return got;
        pollfd q{c, POLLIN, 0};
        while (::poll(&q, 1, got.empty() ? 10000 : 500) > 0) {
            uint8_t buf[16384];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        ::close(c);
        return got;
    });
    Client s(theirs.socks_port());
    const std::string args = "cert=" + cert + ";iat-mode=0";
    s.send({5, 1, 2});
    s.recv(2);
    // RFC 1929 with the bridge arguments as the username, as tor hands them over.
    std::string auth = {1, static_cast<char>(args.size())};
    auth += args;
    auth += std::string{1, 0};  // a one-byte password
    s.send_all(auth);
    s.recv(2);
    s.send({5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
    auto hello = recorded.get();
    ::close(l);
    return hello;
}

std::string other_cert() {
    auto id = obfs4::ServerIdentity::generate();
    std::vector<uint8_t> b(id.node_id.begin(), id.node_id.end());
    b.insert(b.end(), id.public_key.begin(), id.public_key.end());
    return obfs4::base64_raw_encode(b);
}

// How a probe's connection went: bytes that came back, and when (after the
// probe was sent) the server closed it; none when it stayed open past `limit`.
struct Outcome {
    size_t answered = 0;
    std::optional<Clock::duration> closed_after;
};

Outcome probe(uint16_t port, const std::vector<uint8_t>& bytes, Clock::duration limit = 15s) {
    Outcome o;
    Client c(port, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!c.connected()) return o;
    c.send(bytes);
    const auto sent = Clock::now();
    for (;;) {
        uint8_t buf[4096];
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n > 0) {
            o.answered += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) o.closed_after = Clock::now() - sent;
        return o;
    }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Probes : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(theirs.ok()) << theirs.error();
        bridge = std::make_unique<BridgeProcess>(std::vector<std::string>{
            "-state", dir.file("state.json"), "-t", echo.address(), "-hs-timeout", std::to_string(kTimeout.count())});
        ASSERT_TRUE(bridge->ok()) << bridge->error();
    }

    testsupport::TcpEcho echo;
    socke2e::TempDir dir;
    testpeers::Obfs4Client theirs;
    std::unique_ptr<BridgeProcess> bridge;
};

TEST_F(Probes, GetNoByteAndACloseOnlyAfterTheDelayWhileClientsAreServed) {
    const auto hello = record_hello(theirs, bridge->cert());
    const auto elsewhere = record_hello(theirs, other_cert());
    ASSERT_GE(hello.size(), obfs4::kClientHandshakeLength);
    ASSERT_GE(elsewhere.size(), obfs4::kClientHandshakeLength);

    // The recorded hello is a good one: answered the first time.
    auto first = probe(bridge->port(), hello, 3s);
    EXPECT_GE(first.answered, obfs4::kServerHandshakeLength + obfs4::kInlineSeedFrameLength)
        << bridge->process().stderr_text();

    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* logged;  // the log line about it holds this
    };
    const std::vector<Row> rows = {
        // Past 8192 bytes without a mark: refused as soon as that is known.
        {"random bytes", random_bytes(9000), "client mark not found"},
        // Shorter ones could still become a hello: they wait out the deadline.
        {"a few random bytes", random_bytes(100), "unfinished at its deadline"},
        {"a hello cut short of its MAC", std::vector<uint8_t>(hello.begin(), hello.end() - obfs4::kMacLength - 1),
         "unfinished at its deadline"},
        {"the recorded hello replayed", hello, "replayed client handshake"},
        {"a hello for another identity", elsewhere, "unfinished at its deadline"},
    };
    const auto start = Clock::now();
    std::vector<std::future<Outcome>> pending;
    for (const auto& row : rows)
        pending.push_back(std::async(std::launch::async, [&] { return probe(bridge->port(), row.bytes); }));

    // Meanwhile a client of corvane-client's gets through and back.
    socke2e::Proxy proxy(bridge->cert());
    ASSERT_TRUE(proxy.wait_listening()) << proxy.process().stderr_text();
    {
        Client c(proxy.port());
        auto a = testsupport::socks5_request(c, testsupport::kSocksConnect, bridge->port());
        ASSERT_EQ(a.reply.size(), 10u);
        EXPECT_EQ(a.reply[1], 0);
        const std::string data = testsupport::pattern(64 << 10, 3);
        ASSERT_TRUE(c.send_all(data));
        EXPECT_EQ(c.recv_text(data.size()), data);
    }
    const auto served_after = Clock::now() - start;

    for (size_t i = 0; i < rows.size(); i++) {
        auto o = pending[i].get();
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(o.answered, 0u);
        ASSERT_TRUE(o.closed_after) << "still open after 15 s";
        // The window opens at half the timeout from the accept; a little
        // slack for the probe's own send.
        EXPECT_GE(seconds(*o.closed_after), seconds(kTimeout) / 2 - 0.3);
        EXPECT_LE(seconds(*o.closed_after), seconds(kTimeout) + 2.0);
        // Lines of one kind within a second fold into one, written when
        // that second ends: each kind shows up, not each probe.
        EXPECT_TRUE(bridge->process().wait_line(rows[i].logged, 3s, true)) << bridge->process().stderr_text();
    }
    EXPECT_LT(seconds(served_after), seconds(kTimeout) / 2) << "the good client waited for the probes";
}

TEST_F(Probes, ASourceOverItsHandshakeCapIsClosedAtOnceAndServedOnceItLeaves) {
    bridge.reset();
    bridge = std::make_unique<BridgeProcess>(std::vector<std::string>{
        "-state", dir.file("state.json"), "-t", echo.address(), "-hs-timeout", "30", "-hs-per-ip", "2"});
    ASSERT_TRUE(bridge->ok()) << bridge->error();
    auto silent1 = std::make_unique<Client>(bridge->port());
    auto silent2 = std::make_unique<Client>(bridge->port());
    ASSERT_TRUE(silent1->connected() && silent2->connected());
    // Both are counted once the server has accepted them; a third waits on
    // nothing and is closed at once.
    std::this_thread::sleep_for(300ms);
    auto third = probe(bridge->port(), random_bytes(10), 10s);
    ASSERT_TRUE(third.closed_after);
    EXPECT_LT(seconds(*third.closed_after), 2.0);
    EXPECT_EQ(third.answered, 0u);
    EXPECT_TRUE(bridge->process().wait_line("too many handshakes under way", 3s, true));

    // The silent ones leave; their slots come back, and a client gets through.
    silent1.reset();
    silent2.reset();
    std::this_thread::sleep_for(300ms);
    socke2e::Proxy proxy(bridge->cert());
    ASSERT_TRUE(proxy.wait_listening());
    Client c(proxy.port());
    auto a = testsupport::socks5_request(c, testsupport::kSocksConnect, bridge->port());
    ASSERT_EQ(a.reply.size(), 10u);
    EXPECT_EQ(a.reply[1], 0) << bridge->process().stderr_text();
}

}  // namespace
