// The censor test bed: the user's machine and the bridge's as two network
// namespaces on a veth pair (testsupport::NetnsPair), real peers on the
// bridge side, corvane-client on the client side, and a Firewall in the
// bridge namespace that plays the censor while traffic flows.
//
//   hopping: ping -> OpenVPN client (tun) -> corvane-client -h  ==obfs4 over TCP or KCP==>
//            obfs4proxy (or kcp-go in front of it) x N on seeded ports -> unframer -> OpenVPN server
//   SOCKS:   the test's SOCKS client -> corvane-client ==obfs4==> obfs4proxy -> TCP echo
//
// Every process is stopped by its PID and both namespaces are deleted when
// a bed goes away, whatever the test did before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "censor/firewall.h"
#include "hop_e2e/harness.h"
#include "peers/kcp_peer/kcp_peer.h"
#include "support/echo.h"
#include "support/netns.h"
#include "support/process.h"

namespace censor {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- what the environment chooses ----

// CORVANE_CLIENT_BIN, else the corvane-client of this build.
std::string client_binary();
// CORVANE_CENSOR_ALL=1: rows whose behaviour is not built yet run and
// assert too.
bool run_all();
// CORVANE_CENSOR_TABLE: the file each row's figures are appended to; empty
// when unset. Rows not built yet still measure when it is set.
std::string table_path();
// CORVANE_CENSOR_LONG_SECONDS: the length of the long hopping run (60 by
// default; 600 gives the full figure).
int long_run_seconds();
// Why the bed cannot run here (not root, no tun device, a tool missing);
// empty when it can.
std::string unavailable();

// ---- figures ----

struct Figures {
    double outage_s = 0;    // first lost to first delivered, after the fault
    bool recovered = true;  // false: nothing came through again within the window
    int lost = 0;           // pings (or requests) lost
    int sent = 0;
    std::string note;   // anything else the row measured
    bool timed = true;  // false: the row has no outage to speak of
};
// One row of the fault table: printed as "[ figures  ] ..." and, with
// CORVANE_CENSOR_TABLE, appended to that file as a Markdown table row.
void record_row(const std::string& mode, const std::string& carrier, const std::string& fault, const Figures& f);

// ---- a child's log lines with the moment each arrived ----

// The client's own timestamps are whole seconds; a watcher polls its
// standard error often enough to place lines to a few tens of ms.
class LineWatch {
public:
    explicit LineWatch(testsupport::Process& proc);
    ~LineWatch();
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;

    struct Line {
        Clock::time_point at;
        std::string text;
    };
    std::vector<Line> lines() const;
    // Waits until `pred` holds for the lines so far.
    bool wait_for(const std::function<bool(const std::vector<Line>&)>& pred, std::chrono::milliseconds limit) const;

private:
    void poll();

    testsupport::Process& proc_;
    mutable std::mutex mu_;
    std::vector<Line> lines_;
    size_t consumed_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The remotes of the streams the hop client holds, newest first, as its log
// tells them: the first endpoint's stream at start (unless that dial
// failed), one more with every "Dialed new remote", the oldest gone with
// every "Cleaning up old connection".
std::vector<std::string> live_streams(const std::vector<LineWatch::Line>& lines, const std::string& first);
// The port of "HOST:PORT"; 0 when there is none.
int port_of(const std::string& address);

// ---- pings through the tunnel ----

// ping in the client namespace, several a second, until stopped.
class Pinger {
public:
    Pinger(const std::string& netns, const std::string& target, std::chrono::milliseconds interval);
    ~Pinger();

    struct Log {
        double interval_s = 0;
        std::vector<double> sent_at;  // wall-clock seconds, by sequence number - 1 (lost ones estimated)
        std::vector<bool> delivered;  // back within a second
        int sent() const { return static_cast<int>(delivered.size()); }
        int received() const;
        // The first outage that begins at `from` or later (a ping in flight
        // at that moment counts): its length and the pings it lost.
        Figures outage_after(double from) const;
        // The longest outage of the whole run and all pings lost.
        Figures whole_run() const;
    };
    // What came back so far (the pings still out count as not delivered).
    Log snapshot();
    // Stops ping and takes the final log.
    Log finish();

private:
    Log parse(const std::string& out, int transmitted) const;

    std::chrono::milliseconds interval_;
    std::unique_ptr<testsupport::Process> proc_;
};

double wall_now();

// ---- the hopping bed ----

struct HopOptions {
    bool kcp = false;
    int endpoints = 4;
    int min_hop = 5;
    int jitter = 5;
    bool openvpn = true;  // false: corvane-client alone, for rows that send datagrams themselves
    // Ports refused before the client starts (by index into ports()).
    std::vector<size_t> refused_at_start;
};

class HopBed {
public:
    static constexpr int kLocalPort = 1195;
    static constexpr const char* kTunnelPeer = "10.8.0.1";

    explicit HopBed(HopOptions opts);
    ~HopBed();

    // Everything up and, with OpenVPN, a first ping back; empty when it
    // worked, else what failed.
    std::string start();

    Firewall& firewall() { return firewall_; }
    testsupport::Process& client() { return *client_; }
    LineWatch& watch() { return *watch_; }
    const std::vector<int>& ports() const { return ports_; }
    std::string endpoint(size_t i) const;
    const testsupport::NetnsPair& netns() const { return ns_; }
    // The logs of everyone, for failure messages.
    std::string diagnostics();

private:
    HopOptions opts_;
    testsupport::NetnsPair ns_{"corvane-censor"};
    Firewall firewall_;
    testsupport::TempDir dir_{"corvane-censor"};
    std::vector<int> ports_;
    std::unique_ptr<testsupport::Process> vpn_server_, vpn_client_, client_;
    std::unique_ptr<hope2e::Unframer> unframer_;
    std::unique_ptr<hope2e::Obfs4Fleet> fleet_;
    std::vector<std::unique_ptr<peers::KcpPeer>> kcp_peers_;
    std::unique_ptr<LineWatch> watch_;
};

// ---- the SOCKS bed ----

// A blocking SOCKS5 client whose socket lives in the client namespace.
class SocksClient {
public:
    SocksClient(const std::string& netns, uint16_t port);
    ~SocksClient();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::vector<uint8_t>& b);
    // Up to n octets, fewer when the server ends or `limit` passes.
    std::vector<uint8_t> recv(size_t n, std::chrono::milliseconds limit);

    struct Reply {
        std::vector<uint8_t> bytes;  // the reply as read, fewer than 10 when cut short
        double seconds = 0;          // from the request to the reply's end
        int code() const { return bytes.size() >= 2 ? bytes[1] : -1; }
    };
    // Greeting and CONNECT to host:port (IPv4), then the reply.
    Reply connect_to(const std::string& host, uint16_t port, std::chrono::milliseconds limit);

private:
    int fd_ = -1;
};

struct SocksOptions {
    // A soft descriptor limit for the client (0: inherited).
    int soft_nofile = 0;
};

class SocksBed {
public:
    static constexpr uint16_t kSocksPort = 1080;
    static constexpr uint16_t kBridgePort = 4430;

    explicit SocksBed(SocksOptions opts = {});
    ~SocksBed();
    std::string start();

    Firewall& firewall() { return firewall_; }
    testsupport::Process& client() { return *client_; }
    const testsupport::NetnsPair& netns() const { return ns_; }
    std::unique_ptr<SocksClient> dial() const { return std::make_unique<SocksClient>(ns_.client(), kSocksPort); }
    // A CONNECT to the bridge and one octet echoed back through it: the
    // reply's time, and whether it all came through within `limit`.
    std::pair<bool, double> served(std::chrono::milliseconds limit) const;
    std::string diagnostics();

private:
    SocksOptions opts_;
    testsupport::NetnsPair ns_{"corvane-censor"};
    Firewall firewall_;
    std::unique_ptr<testsupport::TcpEcho> echo_;
    std::unique_ptr<hope2e::Obfs4Proxy> bridge_;
    std::unique_ptr<testsupport::Process> client_;
};

}  // namespace censor
