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

// One step of a conversation. run_case sends the octets, then reads exactly as many as the answer
// should have, so a surplus octet is not seen here. It shows up in the next read or in the check
// that follows the last exchange.
struct Exchange {
    Octets send;
    Octets want;  // the exact answer; empty: none
};

// One row of the tables below, played by run_case. The two flags about the ending are read in
// order: closed wins, relays counts only when closed is false, and with both false the server must
// stay silent until the client half-closes and then end the connection.
struct WireCase {
    std::string name;
    std::vector<Exchange> exchanges;
    bool shutdown_after_send = false;  // half-close after the last send, before its answer
    bool closed = true;                // the server ends the connection after the last answer
    bool relays = false;               // after the answers, bytes round trip through the connection
    std::string log;                   // the exact line, {client} for the client's address; empty: not checked
    std::vector<std::string> dials;    // the dial function's calls
    // Called after run_case has set the dial function and the log, so a row may replace either,
    // and before the server starts serving, so nothing else is reading the settings while they
    // change.
    std::function<void(socks5::Server&)> configure;

    // The order of the arguments is the order of the columns in the tables. The last two have
    // defaults, so a row that expects no dial and needs no special server stops after its log
    // line, while a row that only configures the server must write {} for the dials.
    WireCase(std::string n, std::vector<Exchange> ex, bool shutdown, bool closes, bool relay, std::string line,
             std::vector<std::string> dialed = {}, std::function<void(socks5::Server&)> config = {})
        : name(std::move(n)),
          exchanges(std::move(ex)),
          shutdown_after_send(shutdown),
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

// Version 5, one method offered, method 0 (no authentication).
const Octets kGreet = hex_bytes("05 01 00");
const Octets kChose0 = hex_bytes("05 00");

// A SOCKS5 failure reply, ten octets long: version, reply code, a reserved zero, address type 1
// and then an all-zero IPv4 address and port. fail5(4) gives 05 04 00 01 00 00 00 00 00 00.
Octets fail5(uint8_t rep) { return cat({Octets{5, rep}, hex_bytes("00 01 00 00 00 00 00 00")}); }
// The SOCKS4 refusal is eight octets: a zero, the code 5b, then port and address, both zero.
const Octets kReject4 = hex_bytes("00 5b 00 00 00 00 00 00");

// A port the system just handed out and took back: nothing listens there.
uint16_t closed_port() { return static_cast<uint16_t>(testsupport::free_port()); }

// A server whose BIND listeners and UDP relays are on 127.0.0.1, its log
// captured.
std::shared_ptr<socks5::Server> loopback_server(LogCapture& log) {
    // The dial function stays unset here, so a test that needs to steer dials sets its own before
    // it starts the server.
    auto server = std::make_shared<socks5::Server>();
    server->bind_ip = "127.0.0.1";
    server->error_log = log.func();
    return server;
}

}  // namespace

// Runs one row on a server of its own, then a good client on the same server.
static void run_case(const WireCase& c, uint16_t echo_port) {
    SCOPED_TRACE(c.name);
    // Shared between this thread and the dial function, which adds to it on the server's side;
    // DialLog's mutex covers both.
    auto dials = std::make_shared<DialLog>();
    LogCapture log;
    auto server = std::make_shared<socks5::Server>();
    server->dial = recording_dial(dials);
    server->error_log = log.func();
    if (c.configure) c.configure(*server);
    // From here on the server accepts connections on the executor, so all its settings have to be
    // in place above this line.
    Running run(server);
    {
        RawClient client(run.port);
        ASSERT_TRUE(client.connected());
        for (size_t i = 0; i < c.exchanges.size(); i++) {
            const auto& ex = c.exchanges[i];
            client.send(ex.send);
            // The half-close belongs between the last send and its answer: it tells the server
            // that no more octets will come. In the row with the cut-off port the request has 9 of
            // its 10 octets, and without the half-close the server would go on waiting for the
            // tenth instead of answering fail5(1).
            if (c.shutdown_after_send && i + 1 == c.exchanges.size()) client.shutdown_write();
            if (!ex.want.empty()) {
                EXPECT_EQ(hex_of(client.recv(ex.want.size())), hex_of(ex.want)) << "answer " << i;
            }
        }
        // closed_by_peer takes one octet from the stream if there is one, so an answer longer than
        // the row expects fails here too. The row for the read timeout has no exchanges at all and
        // comes straight to this check; its 200ms limit fits well inside the default wait of 3s.
        if (c.closed) {
            EXPECT_TRUE(client.closed_by_peer()) << "the server should end the connection";
        } else if (c.relays) {
            client.send(text("ping"));
            EXPECT_EQ(client.recv(4), text("ping"));
        } else {
            // The server has answered and should now be waiting for the next request. After the
            // pause the half-close ends its pending read, which is what produces the line ending
            // in "EOF" that these rows expect in the log.
            EXPECT_TRUE(client.quiet_for(150ms)) << "the server should wait for more";
            client.shutdown_write();
            EXPECT_TRUE(client.closed_by_peer());
        }
        // Checked while the client is still in scope, because local_text asks the open socket for
        // its port. The wait is needed since the line may be logged after the client has already
        // seen the connection end.
        if (!c.log.empty()) {
            EXPECT_TRUE(log.wait_for(expand(c.log, client.local_text()))) << "logged:\n" << log.joined();
        }
    }
    // Compared before the good client runs, as that client's CONNECT goes through the same dial
    // function and would add a call of its own. A row that lists no dials thereby demands that the
    // server made none.
    EXPECT_EQ(dials->snapshot(), c.dials);
    // A good client needs no authentication: only where the row allows it.
    if (server->is_allow_no_auth_required()) expect_serves(run.port, echo_port, c.name);
}

TEST(Wire, NegotiationAndCommands) {
    EchoServer echo;
    const uint16_t p = echo.port();
    // Rows that dial this port count on the connection being refused at once.
    const uint16_t z = closed_port();
    const std::string ps = std::to_string(p), zs = std::to_string(z);
    // A name in a SOCKS5 request is preceded by its length, and "localhost" has 9 letters.
    const Octets localhost_name = cat({Octets{9}, text("localhost")});

    std::vector<WireCase> cases = {
        {"05 01 00 is answered 05 00 and the request awaited",
         {{kGreet, kChose0}},
         false,
         false,
         false,
         "socks0 read {client} \"process request ver,cmd,rsv\":EOF"},
        {"05 02 02 00 passes over method 2",
         {{hex_bytes("05 02 02 00"), kChose0}},
         false,
         false,
         false,
         "socks0 read {client} \"process request ver,cmd,rsv\":EOF"},
        {"05 01 02 has no acceptable method",
         {{hex_bytes("05 01 02"), hex_bytes("05 ff")}},
         false,
         true,
         false,
         "socks5  {client} authentication:don't support this method USERNAME_PASSWORD"},
        {"05 00 offers no method",
         {{hex_bytes("05 00"), hex_bytes("05 ff")}},
         false,
         true,
         false,
         "socks5  {client} authentication:no authentication method offered"},
        {"first octet 06",
         {{hex_bytes("06"), {}}},
         false,
         true,
         false,
         "socks5 read {client} \"check version\":error socks protocol version: 6"},
        {"ATYP 2",
         {{kGreet, kChose0}, {hex_bytes("05 01 00 02"), fail5(8)}},
         false,
         true,
         false,
         "socks5   \"dest address\":unknown address type:0x2"},
        {"request VER 7",
         {{kGreet, kChose0}, {hex_bytes("07 01 00"), fail5(9)}},
         false,
         true,
         false,
         "error socks protocol version: 7"},
        {"CMD 4",
         {{kGreet, kChose0}, {cat({hex_bytes("05 04 00"), loopback(p)}), fail5(7)}},
         false,
         true,
         false,
         "socks5  {client} \"process request\":unknown command:0x4"},
        {"CMD 90",
         {{kGreet, kChose0}, {cat({hex_bytes("05 5a 00"), loopback(p)}), fail5(7)}},
         false,
         true,
         false,
         "socks5  {client} \"process request\":don't support this command:Granted"},
        {"port cut off by a half-close",
         {{kGreet, kChose0}, {hex_bytes("05 01 00 01 7f 00 00 01 00"), fail5(1)}},
         true,
         true,
         false,
         "socks5 read  client dest port:unexpected EOF"},
        {"request VER 4 after a SOCKS5 greeting",
         {{kGreet, kChose0}, {cat({hex_bytes("04 01 00"), port_bytes(p), hex_bytes("7f 00 00 01 00")}), {}}},
         false,
         true,
         false,
         "error socks protocol version: 4"},
        {"CONNECT to a closed port",
         {{kGreet, kChose0}, {cat({hex_bytes("05 01 00"), loopback(z)}), fail5(4)}},
         false,
         true,
         false,
         "dial tcp 127.0.0.1:" + zs + ": connect: connection refused",
         {"tcp 127.0.0.1:" + zs}},
        {"CONNECT whose dial fails",
         {{kGreet, kChose0}, {cat({hex_bytes("05 01 00 03 0b"), text("refuse.test"), port_bytes(80)}), fail5(4)}},
         false,
         true,
         false,
         "dial refused on purpose",
         {"tcp refuse.test:80"}},
        {"CONNECT to a name passes it on unresolved",
         {{kGreet, kChose0},
          {cat({hex_bytes("05 01 00 03"), localhost_name, port_bytes(p)}), cat({hex_bytes("05 00 00"), loopback(p)})}},
         false,
         false,
         true,
         "",
         {"tcp localhost:" + ps}},
        {"CONNECT to ::1 brackets it",
         {{kGreet, kChose0},
          {cat({hex_bytes("05 01 00 04 00000000 00000000 00000000 00000001"), port_bytes(z)}), fail5(4)}},
         false,
         true,
         false,
         "",
         {"tcp [::1]:" + zs}},
        {"SOCKS4 CONNECT",
         {{cat({hex_bytes("04 01"), port_bytes(p), hex_bytes("7f 00 00 01"), text("user"), hex_bytes("00")}),
           cat({hex_bytes("00 5a"), port_bytes(p), hex_bytes("7f 00 00 01")})}},
         false,
         false,
         true,
         "",
         {"tcp 127.0.0.1:" + ps}},
        {"SOCKS4a CONNECT",
         {{cat({hex_bytes("04 01"), port_bytes(p), hex_bytes("00 00 00 01 00"), text("localhost"), hex_bytes("00")}),
           cat({hex_bytes("00 5a"), port_bytes(p), hex_bytes("7f 00 00 01")})}},
         false,
         false,
         true,
         "",
         {"tcp localhost:" + ps}},
        {"SOCKS4 CONNECT to a closed port",
         {{cat({hex_bytes("04 01"), port_bytes(z), hex_bytes("7f 00 00 01 00")}), kReject4}},
         false,
         true,
         false,
         "dial tcp 127.0.0.1:" + zs + ": connect: connection refused",
         {"tcp 127.0.0.1:" + zs}},
        {"SOCKS4 command 3",
         {{cat({hex_bytes("04 03"), port_bytes(p), hex_bytes("7f 00 00 01 00")}), kReject4}},
         false,
         true,
         false,
         "socks4  {client} \"process request\":don't support this command:UDP_ASSOCIATE"},
        {"SOCKS4 user id past the limit",
         {{cat({hex_bytes("04 01"), port_bytes(p), hex_bytes("7f 00 00 01"), Octets(256, 'u')}), kReject4}},
         false,
         true,
         false,
         "socks4 read  \"process request useless header \":socks4 field longer than 255 octets without its "
         "terminating NULL"},
        {"SOCKS4 while disabled",
         {{cat({hex_bytes("04 01"), port_bytes(p), hex_bytes("7f 00 00 01 00")}), kReject4}},
         false,
         true,
         false,
         "socks4  {client} \"check version\":socks4 server has been disabled",
         {},
         [](socks5::Server& s) { s.disable_socks4 = true; }},
        {"ReadTimeout ends a silent client",
         {},
         false,
         true,
         false,
         "socks5 read {client} \"check version\":i/o timeout",
         {},
         [](socks5::Server& s) { s.read_timeout = 200ms; }},
    };

    // Every row gets a fresh server, log and dial record, and only the echo peer is shared.
    for (const auto& c : cases) run_case(c, p);
}

// RFC 1929 username/password: 01 ULEN UNAME PLEN PASSWD, answered 01 00
// (admitted) or 01 01.
class UserPass : public socks5::Authenticator {
public:
    // Reads the version octet, then two fields that each have their length in front, and answers
    // before it returns. The returned error is what makes the server end the connection and log
    // the reason; an empty Error lets the negotiation go on to the request.
    asio::awaitable<base::Error> authenticate(base::Stream& in, base::Stream& out) override {
        // Counted on entry, so that a run which later fails or is refused is counted as well.
        runs++;
        std::string fields[2];
        auto ver = co_await socks5::read_n_bytes(in, 1);
        if (!ver.ok()) co_return ver.error();
        // The first pass reads the user name, the second the password. For login("pass") that is
        // 04 "user" and then 04 "pass".
        for (auto& f : fields) {
            auto len = co_await socks5::read_n_bytes(in, 1);
            if (!len.ok()) co_return len.error();
            auto v = co_await socks5::read_n_bytes(in, len.value()[0]);
            if (!v.ok()) co_return v.error();
            f.assign(v.value().begin(), v.value().end());
        }
        bool good = fields[0] == "user" && fields[1] == "pass";
        const uint8_t answer[2] = {1, static_cast<uint8_t>(good ? 0 : 1)};
        // The refusal has to be written before the error is returned: the client is to read 01 01
        // first and only then see the connection end.
        auto w = co_await out.write(answer);
        if (!w.ok()) co_return w.error();
        co_return good ? base::Error() : base::Error::make("bad credentials");
    }
    // Atomic because the server's side increments it while the test thread reads it.
    std::atomic<int> runs{0};
};

TEST(Wire, Authenticators) {
    EchoServer echo;
    const uint16_t p = echo.port();
    // One authenticator serves all the rows, so its counter adds up across their separate servers.
    auto up = std::make_shared<UserPass>();
    // With this setting method 0 is no longer accepted, as the first row shows. The plain good
    // client at the end of run_case would be turned away, which is why it is run only if the
    // server allows it.
    auto only2 = [up](socks5::Server& s) { s.authenticators[socks5::kUsernamePassword] = up; };
    auto under0 = [up](socks5::Server& s) { s.authenticators[socks5::kNoAuthenticationRequired] = up; };
    const Octets connect_echo = cat({hex_bytes("05 01 00"), loopback(p)});
    const Octets connected = cat({hex_bytes("05 00 00"), loopback(p)});
    // Builds 01, the user name with its length, then the password with its length: login("nope")
    // is 01 04 "user" 04 "nope".
    auto login = [](const std::string& pass) {
        return cat({hex_bytes("01 04"), text("user"), Octets{uint8_t(pass.size())}, text(pass)});
    };

    // The third row offers methods 2 and 0 in that order and gets 2, whereas the server without an
    // authenticator passed over 2 for the same greeting and chose 0.
    std::vector<WireCase> cases = {
        {"method 2 only: no way in without it",
         {{kGreet, hex_bytes("05 ff")}},
         false,
         true,
         false,
         "socks5  {client} authentication:don't support this method NO_AUTHENTICATION_REQUIRED",
         {},
         only2},
        {"method 2 runs its sub-negotiation",
         {{hex_bytes("05 01 02"), hex_bytes("05 02")}, {login("pass"), hex_bytes("01 00")}, {connect_echo, connected}},
         false,
         false,
         true,
         "",
         {"tcp 127.0.0.1:" + std::to_string(p)},
         only2},
        {"the client's order decides",
         {{hex_bytes("05 02 02 00"), hex_bytes("05 02")}, {login("pass"), hex_bytes("01 00")}},
         false,
         false,
         false,
         "socks0 read {client} \"process request ver,cmd,rsv\":EOF",
         {},
         only2},
        {"refused credentials",
         {{hex_bytes("05 01 02"), hex_bytes("05 02")}, {login("nope"), hex_bytes("01 01")}},
         false,
         true,
         false,
         "socks5  {client} authentication:bad credentials",
         {},
         only2},
    };
    for (const auto& c : cases) run_case(c, p);
    // The first row is refused before any sub-negotiation, and the other three run it once each,
    // the refused login included.
    EXPECT_EQ(up->runs, 3);

    // Method 0 is chosen without running what is registered under it.
    run_case({"an authenticator under 0 is passed over",
              {{kGreet, kChose0}, {connect_echo, connected}},
              false,
              false,
              true,
              "",
              {"tcp 127.0.0.1:" + std::to_string(p)},
              under0},
             p);
    // Still 3: had the server run the authenticator registered under method 0, the count would be
    // 4.
    EXPECT_EQ(up->runs, 3);
}

// Leaves the dial function unset and expects a CONNECT to work all the same, with nothing in the
// error log when the client is done.
TEST(Wire, DialUnsetUsesPlainTCP) {
    EchoServer echo;
    auto server = std::make_shared<socks5::Server>();
    LogCapture log;
    server->error_log = log.func();
    Running run(server);
    expect_serves(run.port, echo.port(), "nothing");
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST(Wire, TimeLimitsEndWithTheNegotiation) {
    EchoServer echo;
    auto server = std::make_shared<socks5::Server>();
    server->read_timeout = 150ms;
    server->write_timeout = 150ms;
    Running run(server);
    RawClient c(run.port);
    auto answer = testsupport::socks5_request(c, testsupport::kSocksConnect, echo.port());
    ASSERT_EQ(hex_of(answer.method), "05 00");
    // The whole reply must have been read by now, since a leftover octet would make the quiet
    // check below fail for the wrong reason.
    ASSERT_EQ(answer.reply.size(), 10u);
    // Idle well past both limits: a relayed connection is not theirs to end.
    EXPECT_TRUE(c.quiet_for(400ms));
    c.send(text("late"));
    EXPECT_EQ(c.recv(4), text("late"));
}

// A raw socket bound before it connects, so the BIND request can name the
// exact address the peer will come from.
class BoundPeer {
public:
    // The call stays in the body because it also fills in port_. In the initializer list it would
    // run before port_ gets its own default, and the port would be reset to 0.
    BoundPeer() { fd_ = testsupport::bind_loopback(SOCK_STREAM, port_); }
    ~BoundPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // The socket is already bound, so the connection comes from port(), the address a BIND request
    // can announce in advance.
    bool connect_to(uint16_t port) {
        sockaddr_in a = testsupport::loopback_addr(port);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Tells whether a loopback port has stopped listening. If something still listens, the probe makes
// a real connection to it, so this belongs after the peer under test has had its turn.
bool refused(uint16_t port) {
    RawClient probe(port);
    return !probe.connected();
}

TEST(Wire, Bind) {
    EchoServer echo;
    struct Case {
        const char* name;
        bool socks4;
        bool same_peer;  // the peer connects from the address the request names
    } cases[] = {
        {"SOCKS5, the expected peer", false, true},
        {"SOCKS5, another peer", false, false},
        {"SOCKS4, the expected peer", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto server = loopback_server(log);
        Running run(server);

        // The request always names the address of `expected`. In the second case `other` connects
        // instead: same IP, different port, so the server has to compare the port as well.
        BoundPeer expected, other;
        BoundPeer& peer = c.same_peer ? expected : other;
        RawClient client(run.port);
        uint16_t listen_port = 0;
        if (c.socks4) {
            client.send(cat({hex_bytes("04 02"), port_bytes(expected.port()), hex_bytes("7f 00 00 01 00")}));
            // The first of two replies, telling the client where the server listens. SOCKS4 puts
            // the port before the address: octets 2 and 3 are the port, 4 to 7 the IP.
            auto first = client.recv(8);
            ASSERT_EQ(first.size(), 8u);
            EXPECT_EQ(hex_of(Octets(first.begin(), first.begin() + 2)), "00 5a");
            EXPECT_EQ(hex_of(Octets(first.begin() + 4, first.end())), "7f 00 00 01");
            // The port is in network order, high octet first: 1f 90 gives 0x1f90, which is 8080.
            listen_port = static_cast<uint16_t>(first[2] << 8 | first[3]);
        } else {
            auto first = testsupport::socks5_request(client, testsupport::kSocksBind, expected.port());
            ASSERT_EQ(hex_of(first.method), "05 00");
            ASSERT_EQ(first.reply.size(), 10u);
            EXPECT_EQ(hex_of(Octets(first.reply.begin(), first.reply.begin() + 8)), "05 00 00 01 7f 00 00 01");
            listen_port = first.bound_port();
        }
        ASSERT_NE(listen_port, 0);
        // This succeeds for the wrong peer too, because the kernel completes the handshake for a
        // listening socket before the server looks at who connected. The refusal shows only
        // afterwards, as a closed connection.
        ASSERT_TRUE(peer.connect_to(listen_port));

        if (c.same_peer) {
            // The second reply names the peer that has connected, in the layout of the protocol
            // version the client used.
            Octets second = c.socks4 ? cat({hex_bytes("00 5a"), port_bytes(peer.port()), hex_bytes("7f 00 00 01")})
                                     : cat({hex_bytes("05 00 00"), loopback(peer.port())});
            EXPECT_EQ(hex_of(client.recv(second.size())), hex_of(second));
            // The relay runs both ways between the client and the peer.
            ::send(peer.fd(), "from-peer", 9, MSG_NOSIGNAL);
            EXPECT_EQ(client.recv(9), text("from-peer"));
            client.send(text("to-peer"));
            uint8_t buf[7];
            // MSG_WAITALL keeps a message that arrives in pieces from counting as a short read.
            EXPECT_EQ(::recv(peer.fd(), buf, 7, MSG_WAITALL), 7);
        } else {
            // A failed BIND answers with code 1 and repeats the address it listened on, not that
            // of the peer it turned away.
            EXPECT_EQ(hex_of(client.recv(10)), hex_of(cat({hex_bytes("05 01 00"), loopback(listen_port)})));
            EXPECT_TRUE(client.closed_by_peer());
            uint8_t b;
            EXPECT_LE(::recv(peer.fd(), &b, 1, 0), 0) << "the wrong peer is closed";
            EXPECT_TRUE(log.wait_for("socks5 bind: connection from 127.0.0.1:" + std::to_string(peer.port()) +
                                     " is not the expected peer 127.0.0.1:" + std::to_string(expected.port())))
                << log.joined();
        }
        // One incoming connection at most: the port is gone once it came.
        EXPECT_TRUE(refused(listen_port));
        client.close();
        expect_serves(run.port, echo.port(), c.name);
    }
}

// The server must notice that its client has gone even while it is waiting for a peer to connect.
// The request names port 9 as the peer, and the test never connects one.
TEST(Wire, BindWaitEndsWhenTheClientLeaves) {
    LogCapture log;
    auto server = loopback_server(log);
    Running run(server);
    RawClient client(run.port);
    auto first = testsupport::socks5_request(client, testsupport::kSocksBind, 9);
    ASSERT_EQ(hex_of(first.method), "05 00");
    ASSERT_EQ(first.reply.size(), 10u);
    uint16_t listen_port = first.bound_port();
    client.close();
    // Waiting for this line first keeps the probe below from reaching the listener while the
    // server is still accepting.
    EXPECT_TRUE(log.wait_for("socks bind: the client closed its connection while waiting for the peer"))
        << log.joined();
    EXPECT_TRUE(refused(listen_port));
}

TEST(Wire, UDPAssociate) {
    UDPEcho target;
    LogCapture log;
    auto server = loopback_server(log);
    Running run(server);

    RawUDP me, stranger;
    RawClient control(run.port);
    // The request announces the port the client's datagrams will come from, which lets the relay
    // tell `me` from `stranger`.
    auto answer = testsupport::socks5_request(control, testsupport::kSocksUdpAssociate, me.port());
    ASSERT_EQ(hex_of(answer.method), "05 00");
    ASSERT_EQ(answer.reply.size(), 10u);
    ASSERT_EQ(hex_of(Octets(answer.reply.begin(), answer.reply.begin() + 8)), "05 00 00 01 7f 00 00 01");
    uint16_t relay_port = answer.bound_port();

    // A sender that is neither the client nor a target is dropped unnoticed.
    stranger.send_to(relay_port, cat({hex_bytes("00 00 00"), loopback(target.port()), text("nope")}));
    // Proving that nothing comes takes the full wait, hence a short one. The exchange that follows
    // shows that the association survived the stray datagram.
    EXPECT_FALSE(stranger.recv(200ms));

    // Ten octets: two reserved, a fragment number of zero, then address type, IPv4 address and
    // port of the target. On the way back the same header names the sender, and as the target is
    // an echo the datagram returns unchanged, 15 octets with "hello".
    const Octets header = cat({hex_bytes("00 00 00"), loopback(target.port())});
    me.send_to(relay_port, cat({header, text("hello")}));
    auto back = me.recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->second, relay_port);
    EXPECT_EQ(hex_of(back->first), hex_of(cat({header, text("hello")})));

    // Two octets are no datagram: the association ends and says why.
    me.send_to(relay_port, hex_bytes("00 00"));
    EXPECT_TRUE(control.closed_by_peer());
    EXPECT_TRUE(log.wait_for("socks5 udp datagram of 2 octets is shorter than its 3-octet header")) << log.joined();
    control.close();
    // The temporary echo server lives until the end of this full expression, so it is there for
    // the whole call. Taking its port in a statement of its own would destroy it before the client
    // connects.
    expect_serves(run.port, EchoServer().port(), "a short datagram");
}

TEST(Wire, UDPAssociationLivesAsLongAsItsControlConnection) {
    UDPEcho target;
    LogCapture log;
    auto server = loopback_server(log);
    Running run(server);

    RawUDP me;
    // Declared outside the block because the port is still needed for the log line after the
    // control connection has closed.
    uint16_t relay_port;
    {
        RawClient control(run.port);
        auto answer = testsupport::socks5_request(control, testsupport::kSocksUdpAssociate, me.port());
        ASSERT_EQ(hex_of(answer.method), "05 00");
        ASSERT_EQ(answer.reply.size(), 10u);
        relay_port = answer.bound_port();
        me.send_to(relay_port, cat({hex_bytes("00 00 00"), loopback(target.port()), text("x")}));
        // A completed round trip shows that the association is running before the tracked
        // connections are counted.
        ASSERT_TRUE(me.recv());
        {
            std::lock_guard lk(server->mu);
            EXPECT_EQ(server->active_conn->size(), 1u) << "the association is tracked, its control connection not";
        }
    }
    // Closing the control connection closes the relay socket: the relay's
    // pending read ends, and nothing answers on the port any more.
    EXPECT_TRUE(log.wait_for("read udp 127.0.0.1:" + std::to_string(relay_port) + ": use of closed network connection"))
        << log.joined();
    for (int i = 0; i < 50; i++) {
        std::lock_guard lk(server->mu);
        if (server->active_conn->empty()) break;
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(server->mu);
    EXPECT_TRUE(server->active_conn->empty());
}

// Clients that send garbage (seeded, so a failure replays) each get an
// answer or the end of their connection; the server keeps serving.
TEST(Wire, GarbageNeverStopsTheServer) {
    EchoServer echo;
    LogCapture log;
    auto server = loopback_server(log);
    // Garbage names any address at all: only the good client's is dialed for real.
    auto dial = recording_dial(std::make_shared<DialLog>());
    const std::string good = "127.0.0.1:" + std::to_string(echo.port());
    // Every address but the echo peer's is swapped for one that recording_dial fails on purpose,
    // so a garbage CONNECT that happens to parse is answered with an error and never reaches the
    // network.
    server->dial = [dial, good](std::string network, std::string address) {
        if (address != good) address = "refuse.test:1";
        return dial(std::move(network), std::move(address));
    };
    Running run(server);
    std::mt19937 rng(4242);
    // Valid beginnings of different lengths, so that the random octets land at different stages:
    // at the version, after a complete SOCKS5 greeting, inside a SOCKS4 request, or at the address
    // type of a UDP ASSOCIATE.
    const std::vector<Octets> starts = {{}, {5}, {5, 1, 0}, {5, 1, 0, 5}, {4}, {4, 1}, {5, 1, 0, 5, 3, 0}};
    for (int i = 0; i < 150; i++) {
        Octets msg = starts[rng() % starts.size()];
        size_t extra = rng() % 24;
        // About a third of the octets are forced to zero, the value that ends SOCKS4 fields. The
        // draws happen in a fixed order and the generator's output is set by the standard, so the
        // seed gives the same 150 messages every time.
        for (size_t k = 0; k < extra; k++) msg.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng()));
        RawClient c(run.port);
        ASSERT_TRUE(c.connected()) << "client " << i;
        c.send(msg);
        c.shutdown_write();
        // Whatever comes back, the connection ends: each step either fails or
        // meets the end of what was sent, and no dial succeeds.
        c.recv(64, 2s);
        // The read above has taken any answer out of the way, since closed_by_peer would report a
        // waiting octet as a connection still open. If that read already met the end of the
        // stream, this returns true at once.
        EXPECT_TRUE(c.closed_by_peer(2s)) << "client " << i << " sent " << hex_of(msg);
    }
    expect_serves(run.port, echo.port(), "garbage");
}
