// Per-connection bridges through one corvane-client run as Tor runs it: each
// SOCKS connection names its bridge's certificate and IAT mode in its
// credentials, and real obfs4proxy servers of different identities are the
// bridges.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/obfs4_server.h"
#include "peers/proxies.h"
#include "support/echo.h"
#include "support/loopback.h"
#include "support/pattern.h"
#include "support/process.h"
#include "support/procfs.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = CORVANE_CLIENT_PATH;

// A blocking SOCKS client connection; every receive gives up after `limit`.
class Conn {
public:
    explicit Conn(uint16_t port, std::chrono::seconds limit = 20s) : fd_(testsupport::connect_loopback(port, limit)) {}
    ~Conn() {
        if (fd_ >= 0) close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool ok() const { return fd_ >= 0; }
    void send(const std::string& b) { testsupport::send_all(fd_, b.data(), b.size()); }
    // Exactly n octets, or fewer when the peer ends or the time runs out.
    std::string recv(size_t n) {
        std::string out(n, '\0');
        out.resize(testsupport::recv_up_to(fd_, out.data(), n));
        return out;
    }

private:
    int fd_;
};

std::string port_octets(uint16_t port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}; }
std::string lv(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
std::string bytes(std::initializer_list<int> v) {
    std::string out;
    for (int b : v) out.push_back(static_cast<char>(b));
    return out;
}

// The fields as Tor fills them: the whole text as the username and a NUL
// as the password, or 255 octets and the rest.
std::pair<std::string, std::string> tor_fields(const std::string& args) {
    if (args.size() <= 255) return {args, std::string(1, '\0')};
    return {args.substr(0, 255), args.substr(255)};
}

struct Answer {
    std::string method, auth, reply;
};

// SOCKS5 with method 02 carrying `user` and `password`, then a CONNECT to
// 127.0.0.1:port. Stops reading at the first refusal.
Answer socks5_connect(Conn& c, const std::string& user, const std::string& password, uint16_t port) {
    Answer a;
    c.send(bytes({5, 1, 2}));
    a.method = c.recv(2);
    if (a.method != bytes({5, 2})) return a;
    c.send(bytes({1}) + lv(user) + lv(password));
    a.auth = c.recv(2);
    if (a.auth != bytes({1, 0})) return a;
    c.send(bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_octets(port));
    a.reply = c.recv(10);
    return a;
}

// SOCKS4 CONNECT to 127.0.0.1:port with `user_id`; the eight-octet reply.
std::string socks4_connect(Conn& c, const std::string& user_id, uint16_t port) {
    c.send(bytes({4, 1}) + port_octets(port) + bytes({127, 0, 0, 1}) + user_id + std::string(1, '\0'));
    return c.recv(8);
}

// corvane-client started as Tor starts it, with its SOCKS port read from the
// CMETHOD line.
class Managed : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override { finish(); }

    // A new run, with `more` added to the environment; the one before ends first.
    void start(const std::map<std::string, std::string>& more) {
        finish();
        port_ = 0;
        std::map<std::string, std::string> env{
            {"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
            {"TOR_PT_CLIENT_TRANSPORTS", "obfs4"},
            {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"},
        };
        env.insert(more.begin(), more.end());
        proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{kProgram}, env);
        auto line = proc_->wait_line("CMETHOD obfs4 socks5 127.0.0.1:", 10s);
        ASSERT_TRUE(line) << proc_->stdout_text() << proc_->stderr_text();
        port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
    void finish() {
        if (!proc_) return;
        // The parent's way to end it: standard input closes, status 0.
        proc_->close_stdin();
        EXPECT_EQ(proc_->wait_exit(10s), 0);
        proc_.reset();
    }
    bool has_line(const std::string& line) {
        std::string out = proc_->stdout_text();
        return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
    }
    int count_lines(const std::string& line) {
        std::string out = "\n" + proc_->stdout_text();
        int n = 0;
        for (size_t at = out.find("\n" + line + "\n"); at != std::string::npos;
             at = out.find("\n" + line + "\n", at + 1))
            n++;
        return n;
    }
    // Output lines come in on a reader thread of their own.
    bool wait_lines(const std::string& line, int n) {
        for (int i = 0; i < 250; ++i) {
            if (count_lines(line) >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool has_line_starting(const std::string& prefix) {
        std::string out = proc_->stdout_text();
        return ("\n" + out).find("\n" + prefix) != std::string::npos;
    }

    // A warning whose message ends with `tail` (which holds no character
    // that the quoting escapes).
    bool has_log_line_ending(const std::string& tail) {
        std::string out = proc_->stdout_text();
        for (size_t at = out.find(tail + "\"\n"); at != std::string::npos; at = out.find(tail + "\"\n", at + 1)) {
            size_t start = out.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            if (out.compare(start, 30, "LOG SEVERITY=warning MESSAGE=\"") == 0) return true;
        }
        return false;
    }

    std::unique_ptr<testsupport::Process> proc_;
    uint16_t port_ = 0;
};

TEST_F(Managed, TwoBridgesAtOnceAndAWrongCertFailsOnlyItsConnection) {
    testsupport::TcpEcho echo_a, echo_b;
    testpeers::Obfs4Server a(echo_a.address()), b(echo_b.address());
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_NE(a.cert(), b.cert());
    const uint16_t pa = static_cast<uint16_t>(a.port()), pb = static_cast<uint16_t>(b.port());

    // B's certificate at A's address: A stays silent to the handshake and
    // hangs up after a while, so this one is opened first and read last,
    // while the others are served.
    Conn wrong(port_, 90s);
    auto [wu, wp] = tor_fields("cert=" + b.cert() + ";iat-mode=0");
    wrong.send(bytes({5, 1, 2}) + bytes({1}) + lv(wu) + lv(wp) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_octets(pa));

    struct Leg {
        const char* what;
        std::unique_ptr<Conn> conn;
        std::string sent, back;
    };
    std::vector<Leg> legs;
    auto open5 = [&](const char* what, const std::string& args, uint16_t to) {
        auto c = std::make_unique<Conn>(port_);
        auto [user, password] = tor_fields(args);
        Answer ans = socks5_connect(*c, user, password, to);
        EXPECT_EQ(ans.method, bytes({5, 2})) << what;
        EXPECT_EQ(ans.auth, bytes({1, 0})) << what;
        EXPECT_EQ(ans.reply.substr(0, 2), bytes({5, 0})) << what;
        legs.push_back({what, std::move(c), "", ""});
    };
    open5("bridge A, iat-mode 0", "cert=" + a.cert() + ";iat-mode=0", pa);
    // Longer than 255 octets: Tor carries the rest in the password field.
    open5("bridge B, iat-mode 1, arguments over both fields",
          "cert=" + b.cert() + ";iat-mode=1;padding=" + std::string(300, 'x'), pb);
    {
        auto c = std::make_unique<Conn>(port_);
        EXPECT_EQ(socks4_connect(*c, "cert=" + a.cert() + ";iat-mode=2", pa).substr(0, 2), bytes({0, 90}));
        legs.push_back({"bridge A over SOCKS4, iat-mode 2", std::move(c), "", ""});
    }
    ASSERT_FALSE(HasFailure()) << proc_->stdout_text() << proc_->stderr_text();

    // Every connection open at once, their chunks taking turns.
    constexpr size_t kChunk = 32 << 10, kRounds = 8;
    for (size_t round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < legs.size(); ++i) {
            std::string chunk = testsupport::pattern(kChunk, static_cast<unsigned>(round * 16 + i));
            legs[i].conn->send(chunk);
            legs[i].sent += chunk;
        }
        for (auto& leg : legs) leg.back += leg.conn->recv(kChunk);
    }
    for (const auto& leg : legs) {
        EXPECT_EQ(leg.back.size(), leg.sent.size()) << leg.what;
        EXPECT_TRUE(leg.back == leg.sent) << leg.what << ": the bytes came back changed";
    }

    // The wrong certificate ends in a refusal of that request alone.
    EXPECT_EQ(wrong.recv(2), bytes({5, 2}));
    EXPECT_EQ(wrong.recv(2), bytes({1, 0})) << "well-formed arguments pass the handshake";
    EXPECT_EQ(wrong.recv(10), bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
    for (auto& leg : legs) {
        std::string more = testsupport::pattern(1000, 999);
        leg.conn->send(more);
        EXPECT_TRUE(leg.conn->recv(more.size()) == more) << leg.what << " after the failure";
    }

    const std::string aa = "127.0.0.1:" + std::to_string(pa), ba = "127.0.0.1:" + std::to_string(pb);
    EXPECT_TRUE(has_line("STATUS TRANSPORT=obfs4 ADDRESS=" + aa + " CONNECT=Success"));
    EXPECT_TRUE(has_line("STATUS TRANSPORT=obfs4 ADDRESS=" + ba + " CONNECT=Success"));
    // The server hangs up after a pause of its own choosing, or our handshake
    // limit comes first: EOF or a timeout.
    EXPECT_TRUE(
        has_line_starting("STATUS TRANSPORT=obfs4 ADDRESS=" + aa + " CONNECT=Failed ERRSTR=\"obfs4 handshake: "))
        << proc_->stdout_text();
    EXPECT_TRUE(has_line_starting("LOG SEVERITY=warning MESSAGE=\"obfs4 dial to " + aa + " failed: obfs4 handshake: "))
        << proc_->stdout_text();
}

// Clients that name a bridge which accepts and never answers, then leave
// while the handshake waits: their carriers close with them, not at the
// handshake's limit a minute later.
TEST_F(Managed, ClientsThatLeaveDuringTheDialTakeItWithThem) {
    constexpr int kClients = 50;
    testsupport::TcpEcho echo;
    testpeers::Obfs4Server bridge(echo.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    // Accepts into its backlog and never reads: every handshake waits.
    uint16_t mute_port = 0;
    int mute = testsupport::listen_loopback(mute_port, 1024);
    ASSERT_GE(mute, 0);

    const int base = testsupport::open_fds(proc_->pid());
    auto [user, password] = tor_fields("cert=" + bridge.cert() + ";iat-mode=0");
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kClients; i++) {
        auto c = std::make_unique<Conn>(port_, 5s);
        ASSERT_TRUE(c->ok());
        c->send(bytes({5, 1, 2}) + bytes({1}) + lv(user) + lv(password) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) +
                port_octets(mute_port));
        ASSERT_EQ(c->recv(4), bytes({5, 2, 1, 0}));
        conns.push_back(std::move(c));
    }
    auto busy_by = std::chrono::steady_clock::now() + 5s;
    while (testsupport::open_fds(proc_->pid()) < base + 2 * kClients && std::chrono::steady_clock::now() < busy_by)
        std::this_thread::sleep_for(20ms);
    const int busy = testsupport::open_fds(proc_->pid());
    ASSERT_GE(busy, base + 2 * kClients) << "the dials were not all under way";

    auto t0 = std::chrono::steady_clock::now();
    conns.clear();
    int left = busy;
    while (left > base && std::chrono::steady_clock::now() - t0 < 10s) {
        std::this_thread::sleep_for(20ms);
        left = testsupport::open_fds(proc_->pid());
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[ figures  ] %d descriptors with %d dials under way, back to %d %.2f s after the clients left\n", busy,
                kClients, left, took);
    EXPECT_EQ(left, base) << proc_->stdout_text();
    EXPECT_LT(took, 3.0);
    close(mute);
}

TEST_F(Managed, ArgumentsThatCannotNameABridgeAreRefusedInTheHandshake) {
    const std::string cert(70, 'A');
    const std::string nul(1, '\0');
    struct Row {
        const char* what;
        // 5: method 02 with `args` as Tor splits them; 4: `args` as the USERID;
        // 0: method 00 only; 2: method 02 with a sub-negotiation of version 2.
        int version;
        std::string args;
        std::string answer;  // the refusal, as the client reads it
        std::string logged;  // what the LOG line's message ends with
    } rows[] = {
        {"no method 02 offered", 0, "", bytes({5, 255}),
         "authentication:don't support this method NO_AUTHENTICATION_REQUIRED"},
        {"a sub-negotiation version other than 1", 2, "cert=" + cert + ";iat-mode=0", bytes({1, 1}),
         "authentication:username/password version 2 is not 1"},
        {"a certificate too short", 5, "cert=AAAA;iat-mode=0", bytes({1, 1}),
         "bridge arguments: cert length 3 is invalid"},
        {"an IAT mode out of range", 5, "cert=" + cert + ";iat-mode=3", bytes({1, 1}),
         "bridge arguments: invalid iat-mode '3'"},
        {"no IAT mode", 5, "cert=" + cert, bytes({1, 1}), "bridge arguments: missing argument 'iat-mode'"},
        {"no certificate", 5, "iat-mode=0", bytes({1, 1}), "bridge arguments: missing argument 'cert'"},
        {"not key=value", 5, "cert", bytes({1, 1}), "has no '='"},
        {"an empty SOCKS4 user id", 4, "", bytes({0, 91, 0, 0, 0, 0, 0, 0}),
         "bridge arguments: no bridge arguments (cert=...;iat-mode=...)"},
        {"a SOCKS4 user id with a bad IAT mode", 4, "cert=" + cert + ";iat-mode=x", bytes({0, 91, 0, 0, 0, 0, 0, 0}),
         "bridge arguments: invalid iat-mode 'x'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Conn c(port_);
        std::string got;
        if (row.version == 0) {
            c.send(bytes({5, 1, 0}));
            got = c.recv(2);
        } else if (row.version == 2) {
            c.send(bytes({5, 1, 2}));
            EXPECT_EQ(c.recv(2), bytes({5, 2}));
            c.send(bytes({2}) + lv(row.args) + lv(nul));
            got = c.recv(2);
        } else if (row.version == 5) {
            auto [user, password] = tor_fields(row.args);
            Answer ans = socks5_connect(c, user, password, 9);
            EXPECT_EQ(ans.method, bytes({5, 2}));
            got = ans.auth;
        } else {
            got = socks4_connect(c, row.args, 9);
        }
        EXPECT_EQ(got, row.answer);
        EXPECT_EQ(c.recv(1), "") << "the server ends the connection after the refusal";
        // The LOG line comes from the connection's task; give it its moment.
        bool logged = false;
        for (int i = 0; i < 100 && !logged; ++i) {
            logged = has_log_line_ending(row.logged);
            if (!logged) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(logged) << proc_->stdout_text();
    }
    EXPECT_FALSE(has_line("STATUS TRANSPORT=obfs4 ADDRESS=127.0.0.1:9 CONNECT=Failed")) << "nothing was dialed";
}

// `form` with {proxy} and {bridge} replaced by those ports.
std::string fill(std::string form, const std::string& proxy, const std::string& bridge) {
    for (auto [key, value] : {std::pair{std::string("{proxy}"), proxy}, std::pair{std::string("{bridge}"), bridge}})
        for (size_t at = form.find(key); at != std::string::npos; at = form.find(key, at + value.size()))
            form.replace(at, key.size(), value);
    return form;
}

TEST_F(Managed, ThroughAProxyEveryBridgeDialGoesByTheProxy) {
    testsupport::TcpEcho echo;
    testpeers::Obfs4Server bridge(echo.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    const std::string bport = std::to_string(bridge.port()), baddr = "127.0.0.1:" + bport;
    const std::string args = "cert=" + bridge.cert() + ";iat-mode=0";
    struct Row {
        const char* what;
        testpeers::ProxyArgv peer;
        std::string url;      // TOR_PT_PROXY
        std::string carried;  // what the proxy logs when it connects to the bridge
        std::string refusal;  // the STATUS line's ERRSTR when the proxy refuses; empty: it carries
    };
    const Row rows[] = {
        {"socks5, microsocks", testpeers::microsocks, "socks5://127.0.0.1:{proxy}", "connected to 127.0.0.1:{bridge}",
         ""},
        // A colon and an at-sign in the password, percent-encoded as a URL must.
        {"socks5 with a password, microsocks", testpeers::microsocks_with_password,
         "socks5://alice:s3cr%3Aet%40@127.0.0.1:{proxy}", "connected to 127.0.0.1:{bridge}", ""},
        // Dante's connect line ends "-> OUT_ADDRESS.PORT 127.0.0.1.BRIDGE_PORT".
        {"socks4a, dante", testpeers::dante, "socks4a://127.0.0.1:{proxy}", " 127.0.0.1.{bridge}\n", ""},
        {"http with Basic credentials, tinyproxy", testpeers::tinyproxy, "http://bob:pa55@127.0.0.1:{proxy}",
         "CONNECT 127.0.0.1:{bridge} HTTP/1.1", ""},
        {"socks5 with a wrong password, microsocks", testpeers::microsocks_with_password,
         "socks5://alice:wrong@127.0.0.1:{proxy}", "",
         "socks5 proxy 127.0.0.1:{proxy} rejected the user name and password (status 2)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testpeers::ProxyPeer proxy(row.peer);
        ASSERT_TRUE(proxy.up()) << proxy.log();
        start({{"TOR_PT_PROXY", fill(row.url, proxy.port(), bport)}});
        ASSERT_NE(port_, 0) << "no CMETHOD line";
        EXPECT_TRUE(wait_lines("PROXY DONE", 1)) << proc_->stdout_text();
        auto [user, password] = tor_fields(args);

        if (!row.refusal.empty()) {
            // Refused every time, and every time answered: the process
            // goes on serving after the proxy's refusal.
            const std::string status = "STATUS TRANSPORT=obfs4 ADDRESS=" + baddr + " CONNECT=Failed ERRSTR=\"" +
                                       fill(row.refusal, proxy.port(), bport) + "\"";
            for (int n = 1; n <= 2; ++n) {
                Conn c(port_);
                Answer ans = socks5_connect(c, user, password, static_cast<uint16_t>(bridge.port()));
                EXPECT_EQ(ans.auth, bytes({1, 0})) << "connection " << n;
                EXPECT_EQ(ans.reply, bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})) << "connection " << n;
                EXPECT_TRUE(wait_lines(status, n)) << "connection " << n << "\n" << proc_->stdout_text();
            }
            EXPECT_EQ(proxy.log().find("connected to"), std::string::npos) << "nothing was carried\n" << proxy.log();
            finish();
            continue;
        }

        Conn c(port_);
        Answer ans = socks5_connect(c, user, password, static_cast<uint16_t>(bridge.port()));
        ASSERT_EQ(ans.reply.substr(0, 2), bytes({5, 0})) << proc_->stdout_text() << proxy.log();
        std::string sent, back;
        for (unsigned round = 0; round < 8; ++round) {
            std::string chunk = testsupport::pattern(32 << 10, round);
            c.send(chunk);
            sent += chunk;
            back += c.recv(chunk.size());
        }
        EXPECT_EQ(back.size(), sent.size());
        EXPECT_TRUE(back == sent) << "the bytes came back changed";
        EXPECT_TRUE(proxy.wait_log(fill(row.carried, proxy.port(), bport), 5s)) << proxy.log();
        EXPECT_TRUE(wait_lines("STATUS TRANSPORT=obfs4 ADDRESS=" + baddr + " CONNECT=Success", 1))
            << proc_->stdout_text();
        // Ended before the proxy, whose sessions (Dante's processes) would
        // otherwise linger on the carrier connection.
        finish();
    }
}

}  // namespace
