// A real tor client reaching a real tor bridge through an obfs4 client
// transport, offline:
//
//   client namespace: tor (UseBridges 1) -> client transport (a row's program)
//        ==obfs4 over the veth==>
//   bridge namespace: obfs4proxy (the bridge's server transport) -> tor (BridgeRelay 1)
//
// Neither namespace has anything but lo and its end of the veth, so neither
// tor can reach the public network. That also sets how far the client gets:
// it connects through the transport, completes the TLS handshake with the
// bridge, builds the one-hop directory circuit and fetches the bridge's own
// descriptor from it. Then it asks the bridge for a consensus, and the bridge
// has none to give (it cannot reach a directory authority) and answers 404;
// bootstrap stops at 30% (loading_status). Going further would need a
// directory authority of our own in the bed (TestingTorNetwork, authority
// keys, a voting round), which tests the directory protocol, not the
// transport: every step the transport carries has happened by the 404.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetnsPair;
using testsupport::Process;
using testsupport::run_command;
using testsupport::TempDir;

constexpr int kObfs4Port = 4430;
constexpr int kOrPort = 9001;
constexpr const char* kNickname = "corvanebridge";

std::string client_binary() {
    const char* bin = std::getenv("CORVANE_CLIENT_BIN");
    return bin && *bin ? bin : testsupport::build_path("corvane-client");
}

std::vector<std::string> in_netns(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Empty when the namespace holds only lo and the veth and no route through
// a gateway; else what else is there.
std::string route_out(const std::string& ns, const std::string& link) {
    std::string links, routes;
    if (run_command({"ip", "-n", ns, "-o", "link", "show"}, &links) != 0) return "ip link: " + links;
    for (const auto& line : lines_of(links)) {
        std::istringstream in(line);
        std::string index, name;
        in >> index >> name;
        name = name.substr(0, name.find_first_of("@:"));
        if (name != "lo" && name != link) return "link " + name + " in " + ns;
    }
    if (run_command({"ip", "-n", ns, "route", "show", "table", "all"}, &routes) != 0) return "ip route: " + routes;
    // On-link routes of lo and the veth (its subnet, IPv6 link-local, the
    // local table) lead nowhere else; a default route or a gateway would.
    for (const auto& line : lines_of(routes))
        if (line.rfind("default", 0) == 0 || line.find(" via ") != std::string::npos)
            return "route \"" + line + "\" in " + ns;
    return "";
}

// Tor's managed transports are children of tor; when tor ends they are
// told by their standard input closing. Whatever is still in the namespace
// after that was started by this test's tor: it is stopped by its PID.
void stop_leftovers(const std::string& ns) {
    std::string pids;
    for (int i = 0; i < 50; i++) {
        run_command({"ip", "netns", "pids", ns}, &pids);
        if (pids.find_first_not_of(" \n") == std::string::npos) return;
        std::this_thread::sleep_for(100ms);
    }
    for (const auto& line : lines_of(pids))
        if (int pid = std::atoi(line.c_str()); pid > 0) kill(pid, SIGKILL);
}

// Empty when `bin`, started as Tor starts a managed client transport, says
// it serves obfs4 over SOCKS5; else why that row cannot run yet.
std::string managed_mode_missing(const std::string& ns, const std::string& bin) {
    TempDir state("corvane-tor-probe");
    Process probe(in_netns(ns, {bin}), {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
                                        {"TOR_PT_CLIENT_TRANSPORTS", "obfs4"},
                                        {"TOR_PT_STATE_LOCATION", state.path() + "/pt_state"},
                                        {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"}});
    // A program without that mode ends at once (or serves SOCKS as told by
    // its flags): its exit ends the wait.
    bool speaks = false;
    for (auto until = std::chrono::steady_clock::now() + 5s; !speaks && std::chrono::steady_clock::now() < until;) {
        bool ended = probe.wait_exit(10ms).has_value();
        speaks = probe.wait_line("CMETHOD obfs4 socks5", 100ms).has_value();
        if (ended) break;
    }
    probe.stop();
    return speaks ? ""
                  : bin +
                        " with TOR_PT_MANAGED_TRANSPORT_VER=1 and TOR_PT_CLIENT_TRANSPORTS=obfs4 printed no "
                        "\"CMETHOD obfs4 socks5\" line: managed transport mode is not built yet";
}

// The steps of the client's log, in order, that show it reached the bridge
// through the transport and fetched the bridge's descriptor from it.
std::vector<std::string> steps_to_descriptor(const std::string& fingerprint) {
    return {
        "Bootstrapped 1% (conn_pt): Connecting to pluggable transport",
        "Bootstrapped 2% (conn_done_pt): Connected to pluggable transport",
        "Bootstrapped 10% (conn_done): Connected to a relay",
        "Bootstrapped 14% (handshake): Handshaking with a relay",
        "Bootstrapped 15% (handshake_done): Handshake with a relay done",
        "Bootstrapped 20% (onehop_create): Establishing an encrypted directory connection",
        "Bootstrapped 25% (requesting_status): Asking for networkstatus consensus",
        std::string("new bridge descriptor '") + kNickname + "' (fresh): $" + fingerprint + "~" + kNickname,
    };
}

// The step that is missing or out of order; empty when all are there.
std::string first_missing(const std::vector<std::string>& lines, const std::vector<std::string>& steps) {
    size_t at = 0;
    for (const auto& step : steps) {
        while (at < lines.size() && lines[at].find(step) == std::string::npos) at++;
        if (at == lines.size()) return step;
        at++;
    }
    return "";
}

enum class Transport { kObfs4proxy, kCorvane };

struct Row {
    const char* name;
    Transport transport;
    bool right_cert;
};

class TorBridge : public ::testing::TestWithParam<Row> {
public:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip_ = "network namespaces need root";
            return;
        }
        std::string version;
        if (run_command({"tor", "--version"}, &version) != 0) {
            skip_ = "tor is not installed (Debian's tor package)";
            return;
        }
        broken_ = start_bridge();
    }

    static void TearDownTestSuite() {
        if (bridge_) bridge_->stop();
        if (ns_) stop_leftovers(ns_->server());
        bridge_.reset();
        bridge_dir_.reset();
        ns_.reset();
    }

protected:
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        if (!broken_.empty()) FAIL() << broken_;
    }

    static std::string bridge_line(bool right_cert) {
        std::string cert = cert_;
        // A certificate of the right shape for some other bridge: the server
        // stays silent to the handshake, as obfs4 servers do.
        if (!right_cert) cert[20] = cert[20] == 'A' ? 'B' : 'A';
        return "Bridge obfs4 " + std::string(NetnsPair::kServerAddr) + ":" + std::to_string(kObfs4Port) + " " +
               fingerprint_ + " cert=" + cert + " iat-mode=0";
    }

    static std::string diagnostics(Process& tor) {
        return "client tor:\n" + tor.stdout_text() + tor.stderr_text() + "\nbridge tor:\n" +
               (bridge_ ? bridge_->stdout_text() + bridge_->stderr_text() : std::string());
    }

    static std::string skip_, broken_, fingerprint_, cert_;
    static std::unique_ptr<NetnsPair> ns_;
    static std::unique_ptr<TempDir> bridge_dir_;
    static std::unique_ptr<Process> bridge_;

private:
    static std::string start_bridge() {
        ns_ = std::make_unique<NetnsPair>("corvane-tor");
        if (std::string err = ns_->make(); !err.empty()) return err;
        for (const auto& [ns, link] :
             {std::pair{ns_->client(), NetnsPair::kClientLink}, std::pair{ns_->server(), NetnsPair::kServerLink}})
            if (std::string out = route_out(ns, link); !out.empty()) return "a way out of the bed: " + out;
        bridge_dir_ = std::make_unique<TempDir>("corvane-tor-bridge");
        const std::string dir = bridge_dir_->path();
        const std::string addr = NetnsPair::kServerAddr;
        // No GeoIP file comes with --no-install-recommends; a bridge counts
        // its users by country unless told not to, and warns without one.
        const std::string torrc = "DataDirectory " + dir + "/data\n" + "Nickname " + kNickname + "\n" +
                                  "BridgeRelay 1\n"
                                  "ORPort " +
                                  addr + ":" + std::to_string(kOrPort) + "\n" +
                                  "ServerTransportPlugin obfs4 exec /usr/bin/obfs4proxy\n"
                                  "ServerTransportListenAddr obfs4 " +
                                  addr + ":" + std::to_string(kObfs4Port) + "\n" +
                                  "ExtORPort auto\n"
                                  "AssumeReachable 1\n"
                                  "PublishServerDescriptor 0\n"
                                  "BridgeRecordUsageByCountry 0\n"
                                  "SocksPort 0\n"
                                  "Log notice stdout\n";
        if (!write_file(dir + "/torrc", torrc)) return "cannot write the bridge's torrc";
        bridge_ = std::make_unique<Process>(in_netns(ns_->server(), {"tor", "-f", dir + "/torrc"}));
        if (!bridge_->wait_line("Registered server transport 'obfs4'", 60s))
            return "the bridge did not register its obfs4 transport:\n" + bridge_->stdout_text() +
                   bridge_->stderr_text();
        // data/bridgelines: "Bridge obfs4 ADDR:PORT FINGERPRINT cert=CERT iat-mode=0"
        for (const auto& line : lines_of(read_file(dir + "/data/bridgelines"))) {
            std::istringstream in(line);
            std::string word, transport, address, fingerprint, cert;
            in >> word >> transport >> address >> fingerprint >> cert;
            if (word == "Bridge" && transport == "obfs4" && cert.rfind("cert=", 0) == 0) {
                fingerprint_ = fingerprint;
                cert_ = cert.substr(5);
            }
        }
        if (fingerprint_.size() != 40 || cert_.size() != 70)
            return "no obfs4 bridge line in " + dir + "/data/bridgelines:\n" + read_file(dir + "/data/bridgelines");
        return "";
    }
};

std::string TorBridge::skip_, TorBridge::broken_, TorBridge::fingerprint_, TorBridge::cert_;
std::unique_ptr<NetnsPair> TorBridge::ns_;
std::unique_ptr<TempDir> TorBridge::bridge_dir_;
std::unique_ptr<Process> TorBridge::bridge_;

TEST_P(TorBridge, ClientGetsAsFarAsTheBridgeCanTakeIt) {
    const Row& row = GetParam();
    std::string transport = "/usr/bin/obfs4proxy";
    if (row.transport == Transport::kCorvane) {
        transport = client_binary();
        if (std::string why = managed_mode_missing(ns_->client(), transport); !why.empty()) GTEST_SKIP() << why;
    }
    TempDir dir("corvane-tor-client");
    const std::string torrc = "DataDirectory " + dir.path() + "/data\n" + "UseBridges 1\n" +
                              bridge_line(row.right_cert) + "\n" + "ClientTransportPlugin obfs4 exec " + transport +
                              "\n" + "SocksPort 127.0.0.1:9050\n" + "Log notice stdout\n";
    ASSERT_TRUE(write_file(dir.path() + "/torrc", torrc));
    Process tor(in_netns(ns_->client(), {"tor", "-f", dir.path() + "/torrc"}));
    const std::string fetch_refused = std::string("Received http status code 404 (\"Not found\") from server ") +
                                      NetnsPair::kServerAddr + ":" + std::to_string(kObfs4Port) +
                                      " while fetching consensus directory.";

    if (row.right_cert) {
        ASSERT_TRUE(tor.wait_line(fetch_refused, 90s)) << diagnostics(tor);
        const auto lines = lines_of(tor.stdout_text());
        EXPECT_EQ(first_missing(lines, steps_to_descriptor(fingerprint_)), "") << diagnostics(tor);
        for (const auto& line : lines)
            if (line.find("Bootstrapped") != std::string::npos || line.find("bridge descriptor") != std::string::npos ||
                line.find("fetching consensus") != std::string::npos)
                std::cout << "[ tor log  ] " << row.name << ": " << line << "\n";
    } else {
        // The transport takes tor's connection, but no obfs4 session comes
        // up, so tor never sees the bridge: no relay connection, no
        // descriptor, in a window well past a right handshake's second.
        ASSERT_TRUE(tor.wait_line("Bootstrapped 2% (conn_done_pt)", 60s)) << diagnostics(tor);
        EXPECT_FALSE(tor.wait_line("(conn_done)", 20s)) << diagnostics(tor);
        EXPECT_EQ(tor.stdout_text().find("new bridge descriptor"), std::string::npos) << diagnostics(tor);
    }
    tor.stop();
    stop_leftovers(ns_->client());
}

INSTANTIATE_TEST_SUITE_P(Transports, TorBridge,
                         ::testing::Values(Row{"obfs4proxy", Transport::kObfs4proxy, true},
                                           Row{"obfs4proxy_wrong_cert", Transport::kObfs4proxy, false},
                                           Row{"corvane_client", Transport::kCorvane, true},
                                           Row{"corvane_client_wrong_cert", Transport::kCorvane, false}),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

}  // namespace
