// Hopping mode, corvane only (obfs4proxy has nothing like it): 1200-byte
// datagrams from OpenVPN's place through corvane-client -h, a few obfs4proxy
// servers that share one identity on the seeded hop ports, and a raw TCP echo
// behind them, beside a direct UDP echo measured the same way in the same run.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "peers.h"
#include "service.h"

namespace wholebench {

struct UdpOptions {
    int rtt_probes = 1000;
    int datagrams = 160000;  // offered in the paced run
    int rate = 80000;        // offered datagrams per second
    // A second paced run above `rate` (same count), to show the headroom; 0 leaves it out.
    int headroom_rate = 120000;
    // The first bytes of every datagram, before its number: what a relay
    // that reads OpenVPN's header must see there.
    std::vector<uint8_t> head;
};

struct UdpFigures {
    double rtt_p50_us = 0, rtt_p99_us = 0;
    double offered_per_s = 0;  // what the sender achieved
    // Datagrams that came back per second while they were coming back (first
    // to last reply): the offered rate when the path keeps up with it.
    double received_per_s = 0;
    double loss_pct = 0;
    double headroom_received_per_s = 0, headroom_loss_pct = 0;
    // Datagrams the kernel dropped at the far end's UDP socket (its receive
    // buffer was full) during the paced run: says where a loss happened.
    double far_socket_drops = 0;
    // CPU of the relay's processes during each paced run, in cores (CPU
    // seconds per second from the first datagram sent to the last one back);
    // negative where nobody was watched.
    double client_cores = -1, server_cores = -1;
    double headroom_client_cores = -1, headroom_server_cores = -1;
    // Where the far end counts arrivals: the share of the paced datagrams
    // that never reached it, and its socket's drops; negative when uncounted.
    double far_loss_pct = -1, headroom_far_loss_pct = -1, far_drops = -1;
    // Seconds per second that the servers' threads were ready to run but
    // waited for a CPU, during the paced run; negative where unwatched.
    double server_waiting = -1, client_waiting = -1;
    // With several relays at once: the one that used the most CPU.
    double busiest_client_cores = -1;
};

// The far end of a path, when it counts what reaches it.
struct FarEnd {
    const std::atomic<uint64_t>* arrived = nullptr;
    int port = 0;
    // Called before each paced run: paths measured at once start their
    // paced runs together.
    std::function<void()> before_paced;
};

// The processes a paced run reports the CPU of: the relay, and the servers
// behind it. The harness's own echo has nothing to watch.
struct CpuWatch {
    std::vector<int> client, servers;
};

// Ping-pong round trips, then a paced run, against whatever echoes UDP
// datagrams at 127.0.0.1:port.
base::Result<UdpFigures> measure_udp_path(int port, const UdpOptions& o, const CpuWatch& watch = {},
                                          const FarEnd& far = {});

// The harness's own UDP echo.
class UdpEcho {
public:
    // `threads` threads serve the one socket.
    static base::Result<std::unique_ptr<UdpEcho>> start(int threads = 1);
    ~UdpEcho();
    int port() const { return port_; }
    // Datagrams it has taken so far, all of them and those whose fourth
    // byte (the low byte of an OpenVPN peer ID) is `tag`.
    const std::atomic<uint64_t>& received() const { return received_; }
    const std::atomic<uint64_t>& received_with(uint8_t tag) const { return by_tag_[tag]; }

private:
    UdpEcho() = default;
    void serve();
    Fd fd_;
    int port_ = 0;
    std::atomic<uint64_t> received_{0};
    std::array<std::atomic<uint64_t>, 256> by_tag_{};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// What hopping mode dials: obfs4proxy servers with the identity of
// `identity` on every seeded port, all in front of one raw echo.
class HopSide {
public:
    static base::Result<std::unique_ptr<HopSide>> start(const Obfs4Server& identity, int ports);
    int64_t seed() const { return seed_; }
    int ports() const { return static_cast<int>(servers_.size()); }
    std::vector<int> server_pids() const;

private:
    HopSide() = default;
    std::unique_ptr<Service> echo_;
    std::vector<std::unique_ptr<Obfs4Server>> servers_;
    int64_t seed_ = 0;
};

// The seeded hop ports of `seed`, as the client and corvane-server draw them.
std::vector<int> seeded_ports(int64_t seed, int count);
bool tcp_port_free(int port);
// The kernel's drop counter of the UDP socket on 127.0.0.1:port.
uint64_t udp_drops(int port);

// A fresh corvane-client in hopping mode against `side`, measured like the
// direct path once its first stream carries datagrams. A non-empty `attach`
// runs beside it as for the SOCKS-mode clients.
base::Result<UdpFigures> measure_hopping(const std::string& corvane_binary, const Obfs4Server& identity,
                                         const HopSide& side, const UdpOptions& o, const std::string& attach);

}  // namespace wholebench
