// Debian's obfs4proxy against corvane-server: its client (managed, with a
// SOCKS port, as tor runs it) through forward mode to an echo, and its
// identity file moved between the two servers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "peers/obfs4_client.h"
#include "peers/obfs4_server.h"
#include "server/bridge_process.h"
#include "socks_e2e/chain.h"
#include "support/echo.h"
#include "support/pattern.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using servertest::BridgeProcess;
using servertest::Client;

// A connection through obfs4proxy's SOCKS port to the bridge at
// 127.0.0.1:port; its CONNECT is answered only once the obfs4 handshake is
// through. Null, with why, when it is not granted.
std::unique_ptr<Client> through_obfs4proxy(const testpeers::Obfs4Client& theirs, const std::string& cert, uint16_t port,
                                           std::string& why) {
    auto c = std::make_unique<Client>(theirs.socks_port(), 60000ms);
    if (!c->connected()) {
        why = "no connection to obfs4proxy";
        return nullptr;
    }
    // One message at a time: obfs4proxy drops what comes behind its
    // greeting before it has answered it.
    c->send({5, 1, 2});
    auto method = c->recv(2);
    const std::string args = "cert=" + cert + ";iat-mode=0";
    std::string auth = {1, static_cast<char>(args.size())};
    auth += args;
    auth += std::string{1, 0};
    c->send_all(auth);
    auto status = c->recv(2);
    if (method != std::vector<uint8_t>{5, 2} || status != std::vector<uint8_t>{1, 0}) {
        why = "obfs4proxy refused the bridge arguments";
        return nullptr;
    }
    c->send({5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
    auto reply = c->recv(10);
    if (reply.size() != 10 || reply[1] != 0) {
        why = "CONNECT not granted (" + std::to_string(reply.size()) + " bytes of reply)";
        return nullptr;
    }
    return c;
}

testsupport::Sha256 sha256(const std::string& s) {
    testsupport::Sha256 h;
    crypto_hash_sha256(h.data(), reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return h;
}

// Sends `data` while reading as much back; the SHA-256 of what came back.
testsupport::Sha256 echo_through(Client& c, const std::string& data, size_t& got) {
    std::thread writer([&] { c.send_all(data); });
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    got = 0;
    std::vector<uint8_t> buf(1 << 16);
    while (got < data.size()) {
        ssize_t n = ::recv(c.fd(), buf.data(), std::min(buf.size(), data.size() - got), 0);
        if (n <= 0) break;
        crypto_hash_sha256_update(&st, buf.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    writer.join();
    testsupport::Sha256 h;
    crypto_hash_sha256_final(&st, h.data());
    return h;
}

// corvane-server on obfs4proxy's own identity file, in front of an echo;
// obfs4proxy's client is given the certificate obfs4proxy's server printed.
class Obfs4proxyClient : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(theirs.ok()) << theirs.error();
        ASSERT_TRUE(their_server.ok()) << their_server.error();
        bridge = std::make_unique<BridgeProcess>(
            std::vector<std::string>{"-state", their_server.state_dir() + "/obfs4_state.json", "-t", echo.address()});
        ASSERT_TRUE(bridge->ok()) << bridge->error();
        ASSERT_EQ(bridge->cert(), their_server.cert()) << "the certificate of obfs4proxy's state file";
    }

    testsupport::TcpEcho echo;
    testpeers::Obfs4Client theirs;
    // Only its identity is used; it forwards nowhere anyone dials.
    testpeers::Obfs4Server their_server{"127.0.0.1:9"};
    std::unique_ptr<BridgeProcess> bridge;
};

TEST_F(Obfs4proxyClient, CarriesSixtyFourMiBEachWayIntact) {
    std::string why;
    auto c = through_obfs4proxy(theirs, their_server.cert(), bridge->port(), why);
    ASSERT_TRUE(c) << why << "\n" << bridge->process().stderr_text();
    const std::string data = testsupport::pattern(64 << 20, 11);
    size_t got = 0;
    auto back = echo_through(*c, data, got);
    EXPECT_EQ(got, data.size());
    EXPECT_TRUE(back == sha256(data)) << "the download differs";
    c.reset();
    // The echo's digest of what reached it is set once its connection ends.
    auto until = Clock::now() + 10s;
    while (echo.last_digest() == testsupport::Sha256{} && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(echo.last_digest() == sha256(data)) << "the upload differs";
}

TEST_F(Obfs4proxyClient, FiftyStreamsAtOnce) {
    constexpr int kStreams = 50;
    const auto deadline = Clock::now() + 90s;
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < kStreams; i++) {
        runs.push_back(std::async(std::launch::async, [&, i]() -> std::string {
            std::string why;
            auto c = through_obfs4proxy(theirs, their_server.cert(), bridge->port(), why);
            if (!c) return why;
            const std::string data = testsupport::pattern(static_cast<size_t>(256 << 10) + static_cast<size_t>(i), i);
            size_t got = 0;
            if (echo_through(*c, data, got) != sha256(data)) return "echo differs after " + std::to_string(got);
            return "";
        }));
    }
    int good = 0;
    for (int i = 0; i < kStreams; i++) {
        auto left = deadline - Clock::now();
        ASSERT_EQ(runs[i].wait_for(left > 0s ? left : 0s), std::future_status::ready) << "stream " << i << " hangs";
        auto why = runs[i].get();
        EXPECT_EQ(why, "") << "stream " << i;
        good += why.empty();
    }
    EXPECT_EQ(good, kStreams) << bridge->process().stderr_text();
}

// The other way round: obfs4proxy's server, given the file corvane-server
// made, prints the same certificate.
TEST(StateFile, OursGivesObfs4proxyTheSameCertificate) {
    socke2e::TempDir dir;
    const std::string path = dir.file("state.json");
    std::string cert;
    {
        BridgeProcess ours({"-state", path, "-t", "127.0.0.1:9"});
        ASSERT_TRUE(ours.ok()) << ours.error();
        cert = ours.cert();
    }
    testpeers::Obfs4ServerOptions o;
    o.orport = "127.0.0.1:9";
    o.state_json = servertest::read_text(path);
    testpeers::Obfs4Server theirs(o);
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    EXPECT_EQ(theirs.cert(), cert);
}

}  // namespace
