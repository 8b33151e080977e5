// One measurement each, against a client that was started for it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "peers.h"
#include "service.h"

namespace wholebench {

// What every measurement needs besides the client.
struct Bench {
    int server_port = 0;  // the obfs4proxy server, the CONNECT target
    int server_pid = 0;
    std::chrono::milliseconds io_timeout{60000};
};

struct BulkFigures {
    double mb_per_s = 0;       // payload bytes through the tunnel, 10^6 per second
    double cpu_s_per_gib = 0;  // client CPU seconds per 2^30 payload bytes
    double client_cores = 0;   // client CPU seconds per wall second
    double server_cores = 0;   // obfs4proxy server CPU seconds per wall second
    double server_s_per_gib = 0;
    double harness_cores = 0;  // this process (driver and service) likewise
};

// `conns` connections at once, each moving total_bytes / conns of the
// pattern in one direction; the clock runs from the first byte to the last
// acknowledged one.
base::Result<BulkFigures> measure_bulk(Client& c, const Bench& b, Op direction, int conns, uint64_t total_bytes);

// One bridge of the multi-bridge runs: an obfs4proxy server or a
// corvane-server (all of them share one identity) in front of a sink of its own.
struct BridgeEnd {
    int port = 0;
    int pid = 0;
};

struct BridgesFigures {
    double mb_per_s = 0;              // all transfers together, 10^6 bytes per wall second
    double cpu_s_per_gib = 0;         // client CPU per 2^30 payload bytes
    double client_cores = 0;          // client CPU seconds per wall second
    double servers_cores = 0;         // every server's CPU together, per wall second
    double busiest_server_cores = 0;  // the one server that used the most
    double harness_cores = 0;         // this process: drivers and sinks
};

// One transfer per bridge at once, transfer i through the client to bridge i,
// each moving `each_bytes` in one direction; the clock runs from the first
// byte of any to the last one of all.
base::Result<BridgesFigures> measure_bridges(Client& c, const std::vector<BridgeEnd>& bridges, Op direction,
                                             uint64_t each_bytes, std::chrono::milliseconds io_timeout);

struct HandshakeFigures {
    std::vector<double> latency_ms;  // CONNECT sent to success reply, per connect
    double cpu_ms_per_handshake = 0;
};
// `count` sequential connections, each closed after its reply.
base::Result<HandshakeFigures> measure_handshakes(Client& c, const Bench& b, int count);

// Round trips of one byte through the tunnel to the echo service, in µs.
base::Result<std::vector<double>> measure_echo(Client& c, const Bench& b, int count);

struct IdleFigures {
    double rss_mib = 0;       // with all connections open and idle
    double base_rss_mib = 0;  // right after start
    double kib_per_conn = 0;
};
// Opens `count` relayed connections, passes one byte through each so that
// both relay directions are up, and reads VmRSS once they sit idle.
base::Result<IdleFigures> measure_idle(Client& c, const Bench& b, int count);

struct CryptoCeiling {
    double seal_mb_per_s = 0;
    double open_mb_per_s = 0;
};
// libsodium's secretbox on the payload of full 1448-byte obfs4 frames, one
// core, `frames` frames each way.
CryptoCeiling measure_secretbox(int frames);

// The kernel's share of a relay's cost, with nothing of a client in it: CPU
// seconds per GiB of a thread that only moves bytes from one loopback TCP
// connection to another in 64 KiB reads, fed and drained by two more threads
// as fast as they go. A client that also decrypts cannot spend less per GiB
// than this plus secretbox's own time.
base::Result<double> measure_copy_floor(uint64_t bytes);

double percentile(std::vector<double> v, double p);

}  // namespace wholebench
