// The server on the wire: raw bytes in, the exact bytes answered and the log
// line, for the negotiation and every command; after each bad client the
// same server still serves a good one.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "support/loopback.h"
#include "support/process.h"
#include "testing.h"

using namespace socks5test;

namespace {

struct Exchange {
    Octets send;
    Octets want;  // the exact answer; empty: none
};

struct WireCase {
    std::string name;
    std::vector<Exchange> exchanges;
    bool shutdownAfterSend = false;  // half-close after the last send, before its answer
    bool closed = true;              // the server ends the connection after the last answer
    bool relays = false;             // after the answers, bytes round trip through the connection
    std::string log;                 // the exact line, {client} for the client's address; empty: not checked
    std::vector<std::string> dials;  // the dial function's calls
    std::function<void(socks5::Server&)> configure;

    WireCase(std::string n, std::vector<Exchange> ex, bool shutdown, bool closes, bool relay, std::string line,
             std::vector<std::string> dialed = {}, std::function<void(socks5::Server&)> config = {})
        : name(std::move(n)),
          exchanges(std::move(ex)),
          shutdownAfterSend(shutdown),
          closed(closes),
          relays(relay),
          log(std::move(line)),
          dials(std::move(dialed)),
          configure(std::move(config)) {}
};

std::string expand(std::string s, const std::string& client) {
    for (size_t at; (at = s.find("{client}")) != std::string::npos;) s.replace(at, 8, client);
    return s;
}

const Octets greet = hexBytes("05 01 00");
const Octets chose0 = hexBytes("05 00");

Octets fail5(uint8_t rep) { return cat({Octets{5, rep}, hexBytes("00 01 00 00 00 00 00 00")}); }
const Octets reject4 = hexBytes("00 5b 00 00 00 00 00 00");

// A port the system just handed out and took back: nothing listens there.
uint16_t closedPort() { return static_cast<uint16_t>(testsupport::free_port()); }

// A server whose BIND listeners and UDP relays are on 127.0.0.1, its log
// captured.
std::shared_ptr<socks5::Server> loopbackServer(LogCapture& log) {
    auto server = std::make_shared<socks5::Server>();
    server->BindIP = "127.0.0.1";
    server->ErrorLog = log.func();
    return server;
}

}  // namespace

// Runs one row on a server of its own, then a good client on the same server.
static void runCase(const WireCase& c, uint16_t echoPort) {
    SCOPED_TRACE(c.name);
    auto dials = std::make_shared<DialLog>();
    LogCapture log;
    auto server = std::make_shared<socks5::Server>();
    server->Dial = recordingDial(dials);
    server->ErrorLog = log.func();
    if (c.configure) c.configure(*server);
    Running run(server);
    {
        RawClient client(run.port);
        ASSERT_TRUE(client.connected());
        for (size_t i = 0; i < c.exchanges.size(); i++) {
            const auto& ex = c.exchanges[i];
            client.send(ex.send);
            if (c.shutdownAfterSend && i + 1 == c.exchanges.size()) client.shutdownWrite();
            if (!ex.want.empty()) {
                EXPECT_EQ(hexOf(client.recv(ex.want.size())), hexOf(ex.want)) << "answer " << i;
            }
        }
        if (c.closed) {
            EXPECT_TRUE(client.closedByPeer()) << "the server should end the connection";
        } else if (c.relays) {
            client.send(text("ping"));
            EXPECT_EQ(client.recv(4), text("ping"));
        } else {
            EXPECT_TRUE(client.quietFor(150ms)) << "the server should wait for more";
            client.shutdownWrite();
            EXPECT_TRUE(client.closedByPeer());
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.wait_for(expand(c.log, client.localText()))) << "logged:\n" << log.joined();
        }
    }
    EXPECT_EQ(dials->snapshot(), c.dials);
    // A good client needs no authentication: only where the row allows it.
    if (server->IsAllowNoAuthRequired()) expectServes(run.port, echoPort, c.name);
}

TEST(Wire, NegotiationAndCommands) {
    EchoServer echo;
    const uint16_t P = echo.port();
    const uint16_t Z = closedPort();
    const std::string Ps = std::to_string(P), Zs = std::to_string(Z);
    const Octets localhostName = cat({Octets{9}, text("localhost")});

    std::vector<WireCase> cases = {
        {"05 01 00 is answered 05 00 and the request awaited", {{greet, chose0}}, false, false, false,
         "socks0 read {client} \"process request ver,cmd,rsv\":EOF"},
        {"05 02 02 00 passes over method 2", {{hexBytes("05 02 02 00"), chose0}}, false, false, false,
         "socks0 read {client} \"process request ver,cmd,rsv\":EOF"},
        {"05 01 02 has no acceptable method", {{hexBytes("05 01 02"), hexBytes("05 ff")}}, false, true, false,
         "socks5  {client} authentication:don't support this method USERNAME_PASSWORD"},
        {"05 00 offers no method", {{hexBytes("05 00"), hexBytes("05 ff")}}, false, true, false,
         "socks5  {client} authentication:no authentication method offered"},
        {"first octet 06", {{hexBytes("06"), {}}}, false, true, false,
         "socks5 read {client} \"check version\":error socks protocol version: 6"},
        {"ATYP 2", {{greet, chose0}, {hexBytes("05 01 00 02"), fail5(8)}}, false, true, false,
         "socks5   \"dest address\":unknown address type:0x2"},
        {"request VER 7", {{greet, chose0}, {hexBytes("07 01 00"), fail5(9)}}, false, true, false,
         "error socks protocol version: 7"},
        {"CMD 4", {{greet, chose0}, {cat({hexBytes("05 04 00"), loopback(P)}), fail5(7)}}, false, true, false,
         "socks5  {client} \"process request\":unknown command:0x4"},
        {"CMD 90", {{greet, chose0}, {cat({hexBytes("05 5a 00"), loopback(P)}), fail5(7)}}, false, true, false,
         "socks5  {client} \"process request\":don't support this command:Granted"},
        {"port cut off by a half-close", {{greet, chose0}, {hexBytes("05 01 00 01 7f 00 00 01 00"), fail5(1)}}, true,
         true, false, "socks5 read  client dest port:unexpected EOF"},
        {"request VER 4 after a SOCKS5 greeting",
         {{greet, chose0}, {cat({hexBytes("04 01 00"), portBytes(P), hexBytes("7f 00 00 01 00")}), {}}}, false, true,
         false, "error socks protocol version: 4"},
        {"CONNECT to a closed port", {{greet, chose0}, {cat({hexBytes("05 01 00"), loopback(Z)}), fail5(4)}}, false,
         true, false, "dial tcp 127.0.0.1:" + Zs + ": connect: connection refused", {"tcp 127.0.0.1:" + Zs}},
        {"CONNECT whose dial fails",
         {{greet, chose0}, {cat({hexBytes("05 01 00 03 0b"), text("refuse.test"), portBytes(80)}), fail5(4)}}, false,
         true, false, "dial refused on purpose", {"tcp refuse.test:80"}},
        {"CONNECT to a name passes it on unresolved",
         {{greet, chose0},
          {cat({hexBytes("05 01 00 03"), localhostName, portBytes(P)}), cat({hexBytes("05 00 00"), loopback(P)})}},
         false, false, true, "", {"tcp localhost:" + Ps}},
        {"CONNECT to ::1 brackets it",
         {{greet, chose0},
          {cat({hexBytes("05 01 00 04 00000000 00000000 00000000 00000001"), portBytes(Z)}), fail5(4)}},
         false, true, false, "", {"tcp [::1]:" + Zs}},
        {"SOCKS4 CONNECT",
         {{cat({hexBytes("04 01"), portBytes(P), hexBytes("7f 00 00 01"), text("user"), hexBytes("00")}),
           cat({hexBytes("00 5a"), portBytes(P), hexBytes("7f 00 00 01")})}},
         false, false, true, "", {"tcp 127.0.0.1:" + Ps}},
        {"SOCKS4a CONNECT",
         {{cat({hexBytes("04 01"), portBytes(P), hexBytes("00 00 00 01 00"), text("localhost"), hexBytes("00")}),
           cat({hexBytes("00 5a"), portBytes(P), hexBytes("7f 00 00 01")})}},
         false, false, true, "", {"tcp localhost:" + Ps}},
        {"SOCKS4 CONNECT to a closed port",
         {{cat({hexBytes("04 01"), portBytes(Z), hexBytes("7f 00 00 01 00")}), reject4}}, false, true, false,
         "dial tcp 127.0.0.1:" + Zs + ": connect: connection refused", {"tcp 127.0.0.1:" + Zs}},
        {"SOCKS4 command 3", {{cat({hexBytes("04 03"), portBytes(P), hexBytes("7f 00 00 01 00")}), reject4}}, false,
         true, false, "socks4  {client} \"process request\":don't support this command:UDP_ASSOCIATE"},
        {"SOCKS4 user id past the limit",
         {{cat({hexBytes("04 01"), portBytes(P), hexBytes("7f 00 00 01"), Octets(256, 'u')}), reject4}}, false, true,
         false,
         "socks4 read  \"process request useless header \":socks4 field longer than 255 octets without its "
         "terminating NULL"},
        {"SOCKS4 while disabled",
         {{cat({hexBytes("04 01"), portBytes(P), hexBytes("7f 00 00 01 00")}), reject4}},
         false,
         true,
         false,
         "socks4  {client} \"check version\":socks4 server has been disabled",
         {},
         [](socks5::Server& s) { s.DisableSocks4 = true; }},
        {"ReadTimeout ends a silent client",
         {},
         false,
         true,
         false,
         "socks5 read {client} \"check version\":i/o timeout",
         {},
         [](socks5::Server& s) { s.ReadTimeout = 200ms; }},
    };

    for (const auto& c : cases) runCase(c, P);
}

// RFC 1929 username/password: 01 ULEN UNAME PLEN PASSWD, answered 01 00
// (admitted) or 01 01.
class UserPass : public socks5::Authenticator {
public:
    asio::awaitable<base::Error> Authenticate(base::Stream& in, base::Stream& out) override {
        runs++;
        std::string fields[2];
        auto ver = co_await socks5::ReadNBytes(in, 1);
        if (!ver.ok()) co_return ver.error();
        for (auto& f : fields) {
            auto len = co_await socks5::ReadNBytes(in, 1);
            if (!len.ok()) co_return len.error();
            auto v = co_await socks5::ReadNBytes(in, len.value()[0]);
            if (!v.ok()) co_return v.error();
            f.assign(v.value().begin(), v.value().end());
        }
        bool good = fields[0] == "user" && fields[1] == "pass";
        const uint8_t answer[2] = {1, static_cast<uint8_t>(good ? 0 : 1)};
        auto w = co_await out.write(answer);
        if (!w.ok()) co_return w.error();
        co_return good ? base::Error() : base::Error::New("bad credentials");
    }
    std::atomic<int> runs{0};
};

TEST(Wire, Authenticators) {
    EchoServer echo;
    const uint16_t P = echo.port();
    auto up = std::make_shared<UserPass>();
    auto only2 = [up](socks5::Server& s) { s.Authenticators[socks5::USERNAME_PASSWORD] = up; };
    auto under0 = [up](socks5::Server& s) { s.Authenticators[socks5::NO_AUTHENTICATION_REQUIRED] = up; };
    const Octets connectEcho = cat({hexBytes("05 01 00"), loopback(P)});
    const Octets connected = cat({hexBytes("05 00 00"), loopback(P)});
    auto login = [](const std::string& pass) { return cat({hexBytes("01 04"), text("user"), Octets{uint8_t(pass.size())}, text(pass)}); };

    std::vector<WireCase> cases = {
        {"method 2 only: no way in without it", {{greet, hexBytes("05 ff")}}, false, true, false,
         "socks5  {client} authentication:don't support this method NO_AUTHENTICATION_REQUIRED", {}, only2},
        {"method 2 runs its sub-negotiation",
         {{hexBytes("05 01 02"), hexBytes("05 02")}, {login("pass"), hexBytes("01 00")}, {connectEcho, connected}},
         false, false, true, "", {"tcp 127.0.0.1:" + std::to_string(P)}, only2},
        {"the client's order decides", {{hexBytes("05 02 02 00"), hexBytes("05 02")}, {login("pass"), hexBytes("01 00")}},
         false, false, false, "socks0 read {client} \"process request ver,cmd,rsv\":EOF", {}, only2},
        {"refused credentials", {{hexBytes("05 01 02"), hexBytes("05 02")}, {login("nope"), hexBytes("01 01")}}, false,
         true, false, "socks5  {client} authentication:bad credentials", {}, only2},
    };
    for (const auto& c : cases) runCase(c, P);
    EXPECT_EQ(up->runs, 3);

    // Method 0 is chosen without running what is registered under it.
    runCase({"an authenticator under 0 is passed over", {{greet, chose0}, {connectEcho, connected}}, false, false,
             true, "", {"tcp 127.0.0.1:" + std::to_string(P)}, under0},
            P);
    EXPECT_EQ(up->runs, 3);
}

TEST(Wire, DialUnsetUsesPlainTCP) {
    EchoServer echo;
    auto server = std::make_shared<socks5::Server>();
    LogCapture log;
    server->ErrorLog = log.func();
    Running run(server);
    expectServes(run.port, echo.port(), "nothing");
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST(Wire, TimeLimitsEndWithTheNegotiation) {
    EchoServer echo;
    auto server = std::make_shared<socks5::Server>();
    server->ReadTimeout = 150ms;
    server->WriteTimeout = 150ms;
    Running run(server);
    RawClient c(run.port);
    auto answer = testsupport::socks5_request(c, testsupport::kSocksConnect, echo.port());
    ASSERT_EQ(hexOf(answer.method), "05 00");
    ASSERT_EQ(answer.reply.size(), 10u);
    // Idle well past both limits: a relayed connection is not theirs to end.
    EXPECT_TRUE(c.quietFor(400ms));
    c.send(text("late"));
    EXPECT_EQ(c.recv(4), text("late"));
}

// A raw socket bound before it connects, so the BIND request can name the
// exact address the peer will come from.
class BoundPeer {
public:
    BoundPeer() {
        fd_ = testsupport::bind_loopback(SOCK_STREAM, port_);
    }
    ~BoundPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t port() const { return port_; }
    bool connectTo(uint16_t port) {
        sockaddr_in a = testsupport::loopback_addr(port);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

bool refused(uint16_t port) {
    RawClient probe(port);
    return !probe.connected();
}

TEST(Wire, Bind) {
    EchoServer echo;
    struct Case {
        const char* name;
        bool socks4;
        bool samePeer;  // the peer connects from the address the request names
    } cases[] = {
        {"SOCKS5, the expected peer", false, true},
        {"SOCKS5, another peer", false, false},
        {"SOCKS4, the expected peer", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto server = loopbackServer(log);
        Running run(server);

        BoundPeer expected, other;
        BoundPeer& peer = c.samePeer ? expected : other;
        RawClient client(run.port);
        uint16_t listenPort = 0;
        if (c.socks4) {
            client.send(cat({hexBytes("04 02"), portBytes(expected.port()), hexBytes("7f 00 00 01 00")}));
            auto first = client.recv(8);
            ASSERT_EQ(first.size(), 8u);
            EXPECT_EQ(hexOf(Octets(first.begin(), first.begin() + 2)), "00 5a");
            EXPECT_EQ(hexOf(Octets(first.begin() + 4, first.end())), "7f 00 00 01");
            listenPort = static_cast<uint16_t>(first[2] << 8 | first[3]);
        } else {
            auto first = testsupport::socks5_request(client, testsupport::kSocksBind, expected.port());
            ASSERT_EQ(hexOf(first.method), "05 00");
            ASSERT_EQ(first.reply.size(), 10u);
            EXPECT_EQ(hexOf(Octets(first.reply.begin(), first.reply.begin() + 8)), "05 00 00 01 7f 00 00 01");
            listenPort = first.bound_port();
        }
        ASSERT_NE(listenPort, 0);
        ASSERT_TRUE(peer.connectTo(listenPort));

        if (c.samePeer) {
            Octets second = c.socks4 ? cat({hexBytes("00 5a"), portBytes(peer.port()), hexBytes("7f 00 00 01")})
                                     : cat({hexBytes("05 00 00"), loopback(peer.port())});
            EXPECT_EQ(hexOf(client.recv(second.size())), hexOf(second));
            // The relay runs both ways between the client and the peer.
            ::send(peer.fd(), "from-peer", 9, MSG_NOSIGNAL);
            EXPECT_EQ(client.recv(9), text("from-peer"));
            client.send(text("to-peer"));
            uint8_t buf[7];
            EXPECT_EQ(::recv(peer.fd(), buf, 7, MSG_WAITALL), 7);
        } else {
            EXPECT_EQ(hexOf(client.recv(10)), hexOf(cat({hexBytes("05 01 00"), loopback(listenPort)})));
            EXPECT_TRUE(client.closedByPeer());
            uint8_t b;
            EXPECT_LE(::recv(peer.fd(), &b, 1, 0), 0) << "the wrong peer is closed";
            EXPECT_TRUE(log.wait_for("socks5 bind: connection from 127.0.0.1:" + std::to_string(peer.port()) +
                                    " is not the expected peer 127.0.0.1:" + std::to_string(expected.port())))
                << log.joined();
        }
        // One incoming connection at most: the port is gone once it came.
        EXPECT_TRUE(refused(listenPort));
        client.close();
        expectServes(run.port, echo.port(), c.name);
    }
}

TEST(Wire, BindWaitEndsWhenTheClientLeaves) {
    LogCapture log;
    auto server = loopbackServer(log);
    Running run(server);
    RawClient client(run.port);
    auto first = testsupport::socks5_request(client, testsupport::kSocksBind, 9);
    ASSERT_EQ(hexOf(first.method), "05 00");
    ASSERT_EQ(first.reply.size(), 10u);
    uint16_t listenPort = first.bound_port();
    client.close();
    EXPECT_TRUE(log.wait_for("socks bind: the client closed its connection while waiting for the peer")) << log.joined();
    EXPECT_TRUE(refused(listenPort));
}

TEST(Wire, UDPAssociate) {
    UDPEcho target;
    LogCapture log;
    auto server = loopbackServer(log);
    Running run(server);

    RawUDP me, stranger;
    RawClient control(run.port);
    auto answer = testsupport::socks5_request(control, testsupport::kSocksUdpAssociate, me.port());
    ASSERT_EQ(hexOf(answer.method), "05 00");
    ASSERT_EQ(answer.reply.size(), 10u);
    ASSERT_EQ(hexOf(Octets(answer.reply.begin(), answer.reply.begin() + 8)), "05 00 00 01 7f 00 00 01");
    uint16_t relayPort = answer.bound_port();

    // A sender that is neither the client nor a target is dropped unnoticed.
    stranger.sendTo(relayPort, cat({hexBytes("00 00 00"), loopback(target.port()), text("nope")}));
    EXPECT_FALSE(stranger.recv(200ms));

    const Octets header = cat({hexBytes("00 00 00"), loopback(target.port())});
    me.sendTo(relayPort, cat({header, text("hello")}));
    auto back = me.recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->second, relayPort);
    EXPECT_EQ(hexOf(back->first), hexOf(cat({header, text("hello")})));

    // Two octets are no datagram: the association ends and says why.
    me.sendTo(relayPort, hexBytes("00 00"));
    EXPECT_TRUE(control.closedByPeer());
    EXPECT_TRUE(log.wait_for("socks5 udp datagram of 2 octets is shorter than its 3-octet header")) << log.joined();
    control.close();
    expectServes(run.port, EchoServer().port(), "a short datagram");
}

TEST(Wire, UDPAssociationLivesAsLongAsItsControlConnection) {
    UDPEcho target;
    LogCapture log;
    auto server = loopbackServer(log);
    Running run(server);

    RawUDP me;
    uint16_t relayPort;
    {
        RawClient control(run.port);
        auto answer = testsupport::socks5_request(control, testsupport::kSocksUdpAssociate, me.port());
        ASSERT_EQ(hexOf(answer.method), "05 00");
        ASSERT_EQ(answer.reply.size(), 10u);
        relayPort = answer.bound_port();
        me.sendTo(relayPort, cat({hexBytes("00 00 00"), loopback(target.port()), text("x")}));
        ASSERT_TRUE(me.recv());
        {
            std::lock_guard lk(server->mu);
            EXPECT_EQ(server->activeConn->size(), 1u) << "the association is tracked, its control connection not";
        }
    }
    // Closing the control connection closes the relay socket: the relay's
    // pending read ends, and nothing answers on the port any more.
    EXPECT_TRUE(log.wait_for("read udp 127.0.0.1:" + std::to_string(relayPort) + ": use of closed network connection"))
        << log.joined();
    for (int i = 0; i < 50; i++) {
        std::lock_guard lk(server->mu);
        if (server->activeConn->empty()) break;
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(server->mu);
    EXPECT_TRUE(server->activeConn->empty());
}

// Clients that send garbage (seeded, so a failure replays) each get an
// answer or the end of their connection; the server keeps serving.
TEST(Wire, GarbageNeverStopsTheServer) {
    EchoServer echo;
    LogCapture log;
    auto server = loopbackServer(log);
    // Garbage names any address at all: only the good client's is dialed for real.
    auto dial = recordingDial(std::make_shared<DialLog>());
    const std::string good = "127.0.0.1:" + std::to_string(echo.port());
    server->Dial = [dial, good](std::string network, std::string address) {
        if (address != good) address = "refuse.test:1";
        return dial(std::move(network), std::move(address));
    };
    Running run(server);
    std::mt19937 rng(4242);
    const std::vector<Octets> starts = {{}, {5}, {5, 1, 0}, {5, 1, 0, 5}, {4}, {4, 1}, {5, 1, 0, 5, 3, 0}};
    for (int i = 0; i < 150; i++) {
        Octets msg = starts[rng() % starts.size()];
        size_t extra = rng() % 24;
        for (size_t k = 0; k < extra; k++) msg.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng()));
        RawClient c(run.port);
        ASSERT_TRUE(c.connected()) << "client " << i;
        c.send(msg);
        c.shutdownWrite();
        // Whatever comes back, the connection ends: each step either fails or
        // meets the end of what was sent, and no dial succeeds.
        c.recv(64, 2s);
        EXPECT_TRUE(c.closedByPeer(2s)) << "client " << i << " sent " << hexOf(msg);
    }
    expectServes(run.port, echo.port(), "garbage");
}
