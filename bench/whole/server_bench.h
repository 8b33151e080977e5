// The server's own rows: corvane-server beside obfs4proxy's server, both
// behind corvane-client (or, for handshakes, behind a load generator built on
// the project's obfs4 client core), each started fresh for every measurement.
// And corvane-server's hopping relay, which obfs4proxy has no counterpart of,
// between corvane-client's hop relay and a UDP echo in OpenVPN's place.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "hop.h"
#include "net.h"
#include "peers.h"

namespace wholebench {

enum class ServerKind { kObfs4Proxy, kCorvane };
const char* server_name(ServerKind k);

// One bridge of either kind, holding the identity in `state_json`, in front
// of 127.0.0.1:target.
class BridgeServer {
public:
    static base::Result<std::unique_ptr<BridgeServer>> start(ServerKind kind, const std::string& corvane_server,
                                                             int target, const std::string& state_json,
                                                             const std::string& cert);
    int port() const { return obfs4proxy_ ? obfs4proxy_->port() : corvane_->port(); }
    int pid() const { return obfs4proxy_ ? obfs4proxy_->pid() : corvane_->pid(); }

private:
    std::unique_ptr<Obfs4Server> obfs4proxy_;
    std::unique_ptr<CorvaneServer> corvane_;
};

// A TCP listener on 127.0.0.1 that closes every connection as soon as it
// takes it: the target of handshake runs, where a stream carries nothing.
class ClosingListener {
public:
    static base::Result<std::unique_ptr<ClosingListener>> start();
    ~ClosingListener();
    int port() const { return port_; }

private:
    ClosingListener() = default;
    Fd listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct HandshakeLoad {
    int threads = 32;   // each runs one handshake at a time
    int count = 20000;  // handshakes in all, at most
    std::chrono::milliseconds duration{4000};
};

struct HandshakeLoadFigures {
    uint64_t handshakes = 0;
    double per_s = 0;  // handshakes completed per wall second
    double server_cpu_ms_per_handshake = 0;
    double per_server_core = 0;  // handshakes per CPU second of the server
    double server_cores = 0;     // the server's CPU seconds per wall second
    double load_cores = 0;       // this process (the load generator) likewise
};

// `load.threads` threads that each open a TCP connection to the bridge at
// 127.0.0.1:port, send an obfs4 client hello for `cert`, read the server's
// hello until it checks out, and close; until `load.count` handshakes are done
// or `load.duration` has passed.
base::Result<HandshakeLoadFigures> measure_handshake_load(int port, int server_pid, const std::string& cert,
                                                          const HandshakeLoad& load);

// corvane-server in hopping mode on every seeded port of 127.0.0.1, relaying
// to a UDP echo of its own that counts what reaches it.
class HopServer {
public:
    static base::Result<std::unique_ptr<HopServer>> start(const std::string& corvane_server,
                                                          const std::string& state_json, const std::string& cert,
                                                          int ports, int sink_threads);
    int64_t seed() const { return seed_; }
    int ports() const { return ports_; }
    int pid() const { return child_->pid(); }
    const UdpEcho& sink() const { return *sink_; }
    std::string log_text() { return child_->proc().stderr_text(); }

private:
    HopServer() = default;
    std::unique_ptr<UdpEcho> sink_;
    TempDir dir_;
    std::unique_ptr<Child> child_;
    int64_t seed_ = 0;
    int ports_ = 0;
};

// The first bytes of every datagram of the server's hopping runs: a
// P_DATA_V2 header with the given peer ID, so that corvane-server keeps a
// hopping client in one session as it does for OpenVPN's data packets.
std::vector<uint8_t> openvpn_data_head(uint8_t peer_id);

// `clients` fresh corvane-clients in hopping mode (hops every 1-2 s), each an
// OpenVPN session of its own with its share of the rate, against one fresh
// corvane-server, each measured like the direct UDP path with the far end's
// count; the figures are their sums (rates, cores, drops at the clients) or
// means (losses). One corvane-client relays on one thread, so several are
// needed before the server's side shows.
base::Result<UdpFigures> measure_server_hopping(const std::string& corvane_client, const std::string& corvane_server,
                                                const std::string& state_json, const std::string& cert, int ports,
                                                int clients, const UdpOptions& o, const std::string& attach);

}  // namespace wholebench
