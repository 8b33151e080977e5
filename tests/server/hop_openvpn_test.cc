// Two real OpenVPN 2.6 clients at once, each behind a corvane-client in
// hopping mode, through one corvane-server in hopping mode to one OpenVPN
// server in TLS mode:
//
//   ns A: ping -> OpenVPN client A -> corvane-client -h -r 10.99.0.2 --+
//   ns B: ping -> OpenVPN client B -> corvane-client -h -r 10.98.0.2 --+--> server ns:
//         corvane-server -h on every seeded port of both addresses -> OpenVPN server 127.0.0.1:1194
//
// A TLS server, not a static key: only a server in server mode keeps
// several clients apart, by their addresses, and only there does a client's
// new address have to be taken as that client floating rather than as a
// stranger. The certificates are made at test time with openssl. Over TCP,
// over KCP, and with each OpenVPN handshake slowed so that it spans hops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "hop_e2e/harness.h"
#include "support/lossy_udp.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using hope2e::in_netns;
using testsupport::Process;
using testsupport::TempDir;

int run(const std::vector<std::string>& argv, std::string* out = nullptr,
        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testsupport::run_command(argv, out, limit);
}

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += a + " ";
    return s;
}

// "N packets transmitted, M received": M, or -1.
int received(const std::string& ping_output) {
    std::smatch m;
    static const std::regex kRe(R"((\d+) packets transmitted, (\d+) received)");
    if (!std::regex_search(ping_output, m, kRe)) return -1;
    return std::stoi(m[2]);
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// A CA and, signed by it, the server's certificate and one per client, all
// P-256 (quick to make and to use).
struct Pki {
    std::string dir;
    std::string error;
    std::string ca() const { return dir + "/ca.crt"; }
    std::string crt(const std::string& name) const { return dir + "/" + name + ".crt"; }
    std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }
};

Pki make_pki(const std::string& dir, const std::vector<std::string>& clients) {
    Pki pki{dir, ""};
    auto step = [&](const std::vector<std::string>& argv) {
        std::string out;
        if (pki.error.empty() && run(argv, &out) != 0) pki.error = joined(argv) + ": " + out;
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    step(with({"openssl", "req", "-x509"},
              with(ec, {"-keyout", pki.key("ca"), "-out", pki.ca(), "-days", "2", "-subj", "/CN=corvane test CA"})));
    auto sign = [&](const std::string& name, const std::string& usage) {
        std::string ext = dir + "/" + name + ".ext";
        std::ofstream(ext) << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                           << "extendedKeyUsage=" << usage << "\n";
        step(with({"openssl", "req"},
                  with(ec, {"-keyout", pki.key(name), "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name})));
        step({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", pki.ca(), "-CAkey", pki.key("ca"),
              "-CAcreateserial", "-out", pki.crt(name), "-days", "2", "-extfile", ext});
    };
    sign("server", "serverAuth");
    for (const auto& c : clients) sign(c, "clientAuth");
    return pki;
}

// A third namespace beside a NetnsPair's two: a second user's machine, on a
// wire of its own to the server's namespace.
class SecondClient {
public:
    static constexpr const char* kClientAddr = "10.98.0.1";
    static constexpr const char* kServerAddr = "10.98.0.2";

    explicit SecondClient(const testsupport::NetnsPair& pair) : server_(pair.server()) {
        name_ = "corvane-b-" + std::to_string(getpid());
    }
    ~SecondClient() {
        if (made_) run({"ip", "netns", "del", name_});
    }
    SecondClient(const SecondClient&) = delete;
    SecondClient& operator=(const SecondClient&) = delete;

    std::string make() {
        run({"ip", "netns", "del", name_});
        std::string out;
        if (run({"ip", "netns", "add", name_}, &out) != 0) return "ip netns add " + name_ + ": " + out;
        made_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", name_, "link", "set", "lo", "up"},
            {"ip", "-n", name_, "link", "add", "vb", "type", "veth", "peer", "name", "vs2", "netns", server_},
            {"ip", "-n", name_, "addr", "add", std::string(kClientAddr) + "/24", "dev", "vb"},
            {"ip", "-n", server_, "addr", "add", std::string(kServerAddr) + "/24", "dev", "vs2"},
            {"ip", "-n", name_, "link", "set", "vb", "up"},
            {"ip", "-n", server_, "link", "set", "vs2", "up"},
        };
        for (const auto& s : steps)
            if (run(s, &out) != 0) return joined(s) + ": " + out;
        return "";
    }
    const std::string& name() const { return name_; }

private:
    std::string server_, name_;
    bool made_ = false;
};

std::vector<std::string> openvpn_base() {
    return {"openvpn", "--dev", "tun", "--proto", "udp", "--disable-dco", "--verb", "4"};
}

// One user: OpenVPN and corvane-client in the user's namespace.
struct User {
    std::string ns;
    std::string remote;  // the server's address as this user reaches it
    std::string name;    // its certificate's name
    std::unique_ptr<Process> corvane, vpn;
    std::unique_ptr<testsupport::LossyUdp> slow;
    int pings = 0, hops = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::milliseconds handshake{0};
    bool up = false;
    std::string ping_out;
};

struct Setup {
    // Every datagram between each OpenVPN client and its corvane-client is
    // held back this long each way, so that its TLS handshake spans hops.
    int slow_ms = 0;
    // The streams over KCP instead of TCP, both ends.
    bool kcp = false;
};

void two_users(const Setup& setup) {
    struct stat st {};
    if (stat("/dev/net/tun", &st) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"/usr/sbin/openvpn", "/usr/bin/ping", "/usr/bin/openssl"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: make deps installs openvpn, iputils-ping, openssl";
    testsupport::NetnsPair pair("corvane-hs");
    if (std::string why = pair.make(); !why.empty()) GTEST_SKIP() << "cannot make network namespaces: " << why;
    SecondClient second(pair);
    ASSERT_EQ(second.make(), "");
    TempDir dir("corvane-hop-ovpn");
    ASSERT_FALSE(dir.path().empty());
    Pki pki = make_pki(dir.path(), {"alice", "bob"});
    ASSERT_EQ(pki.error, "");

    // The server's machine: one OpenVPN server for both users.
    auto server_argv = openvpn_base();
    for (const auto& a : {"--server", "10.8.0.0", "255.255.255.0", "--topology", "subnet", "--local", "127.0.0.1",
                          "--port", "1194", "--dh", "none", "--keepalive", "10", "60"})
        server_argv.push_back(a);
    for (const auto& a :
         std::vector<std::string>{"--ca", pki.ca(), "--cert", pki.crt("server"), "--key", pki.key("server")})
        server_argv.push_back(a);
    Process server(in_netns(pair.server(), server_argv));
    ASSERT_TRUE(server.wait_line("Initialization Sequence Completed", 20s)) << server.stdout_text();

    constexpr int64_t kSeed = 7;
    constexpr uint64_t kCount = 3;
    // One corvane-server for both users, on the seeded ports of both the
    // addresses they reach it by.
    std::vector<std::string> server_side = {
        testsupport::build_path("corvane-server"),
        "-state",
        dir.path() + "/bridge.json",
        "-h",
        "-r",
        std::string(testsupport::NetnsPair::kServerAddr) + "," + SecondClient::kServerAddr,
        "-ps",
        std::to_string(kSeed),
        "-pc",
        std::to_string(kCount),
        "-t",
        "127.0.0.1:1194"};
    if (setup.kcp) server_side.push_back("-kcp");
    Process bridge(in_netns(pair.server(), server_side));
    auto client_line = bridge.wait_line("client: -c ", 10s);
    ASSERT_TRUE(client_line) << bridge.stderr_text();
    const std::string cert = client_line->substr(client_line->find("-c ") + 3);

    User users[2] = {{pair.client(), testsupport::NetnsPair::kServerAddr, "alice", {}, {}, {}, 0, 0, {}, {}, {}, {}},
                     {second.name(), SecondClient::kServerAddr, "bob", {}, {}, {}, 0, 0, {}, {}, {}, {}}};
    for (auto& u : users) {
        std::vector<std::string> client_side = {testsupport::build_path("corvane-client"),
                                                "-h",
                                                "-r",
                                                u.remote,
                                                "-c",
                                                cert,
                                                "-pc",
                                                std::to_string(kCount),
                                                "-ps",
                                                std::to_string(kSeed),
                                                "-m",
                                                "1",
                                                "-j",
                                                "1",
                                                "-p",
                                                "1195"};
        if (setup.kcp) client_side.push_back("-kcp");
        u.corvane = std::make_unique<Process>(in_netns(u.ns, client_side));
        ASSERT_TRUE(u.corvane->wait_line("Sleeping 1 seconds...", 20s, true)) << u.corvane->stderr_text();
        std::string port = "1195";
        if (setup.slow_ms > 0) {
            testsupport::LossyUdp::Odds odds;
            odds.delay_pct = 100;
            odds.delay_min_ms = odds.delay_max_ms = setup.slow_ms;
            ASSERT_TRUE(testsupport::run_in_netns(
                u.ns, [&] { u.slow = std::make_unique<testsupport::LossyUdp>(1195, odds, 1); }));
            port = std::to_string(u.slow->port());
        }
        auto argv = openvpn_base();
        for (const auto& a : {"--client", "--remote", "127.0.0.1"}) argv.push_back(a);
        argv.push_back(port);
        for (const auto& a : {"--nobind", "--remote-cert-tls", "server"}) argv.push_back(a);
        for (const auto& a :
             std::vector<std::string>{"--ca", pki.ca(), "--cert", pki.crt(u.name), "--key", pki.key(u.name)})
            argv.push_back(a);
        u.started = std::chrono::steady_clock::now();
        u.vpn = std::make_unique<Process>(in_netns(u.ns, argv));
    }
    // Both at once, so that each one's time is its own.
    std::vector<std::thread> waiters;
    for (auto& u : users)
        waiters.emplace_back([&u] {
            u.up = u.vpn->wait_line("Initialization Sequence Completed", 60s).has_value();
            u.handshake = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                u.started);
        });
    for (auto& t : waiters) t.join();
    for (auto& u : users) {
        ASSERT_TRUE(u.up) << u.name << ":\n" << u.vpn->stdout_text() << "\nserver:\n" << server.stdout_text();
        std::cout << "[ figures  ] " << u.name << ": tunnel up after " << u.handshake.count() << " ms\n";
        // corvane-client hops every second or two here: a handshake this
        // long was carried by more than one stream.
        if (setup.slow_ms > 0) {
            EXPECT_GE(u.handshake, 2500ms) << "the handshake spanned no hop";
        }
    }

    constexpr int kPings = 40;
    std::vector<std::thread> pingers;
    for (auto& u : users) {
        pingers.emplace_back([&u] {
            int before = u.corvane->count_stderr("Dialed new remote");
            run(in_netns(u.ns,
                         {"ping", "-c", std::to_string(kPings), "-i", "0.5", "-W", "2", "-I", "tun0", "10.8.0.1"}),
                &u.ping_out, 60s);
            u.hops = u.corvane->count_stderr("Dialed new remote") - before;
            u.pings = received(u.ping_out);
        });
    }
    for (auto& t : pingers) t.join();
    std::string server_log = server.stdout_text();
    for (auto& u : users) {
        std::cout << "[ figures  ] " << u.name << ": " << u.pings << " of " << kPings << " pings back across " << u.hops
                  << " hops\n";
        EXPECT_GE(u.hops, 10) << u.corvane->stderr_text();
        // The bound tests/openvpn holds, two lost pings, here of more: a relay
        // that lost a hop's datagrams would lose one or more at every hop.
        EXPECT_GE(u.pings, kPings - 2) << u.ping_out << "\n" << u.vpn->stdout_text();
    }
    // A hop is invisible to OpenVPN: no control packet ever came from an
    // address it did not know, and no peer had to float.
    std::cout << "[ figures  ] OpenVPN server: " << count_of(server_log, " floated from ") << " floats, "
              << count_of(server_log, "invalid or missing SID") << " control packets from unknown addresses\n";
    EXPECT_EQ(count_of(server_log, "invalid or missing SID"), 0) << server_log;
    EXPECT_EQ(count_of(server_log, " floated from "), 0) << server_log;
}

TEST(HopOpenVPN, TwoClientsHopThroughOneServerSide) { two_users({}); }

TEST(HopOpenVPN, HandshakesThatSpanHops) { two_users({400}); }

TEST(HopOpenVPN, TwoClientsHopOverKcp) { two_users({0, true}); }

}  // namespace
