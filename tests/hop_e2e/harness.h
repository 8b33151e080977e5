// What the hopping-mode end-to-end tests stand on: real obfs4proxy servers
// sharing one bridge identity on seeded ports, the test's own server side
// (the unframer in front of a UDP echo, or a scripted TCP service), a UDP
// peer in OpenVPN's place, and an event log that remembers the client's
// state with every line.
//
// Every process started here is stopped by its own PID when its owner goes
// away; every wait has a limit.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "client/events.h"
#include "client/hop_client.h"
#include "client/hop_config.h"
#include "support/echo.h"
#include "support/process.h"

namespace hope2e {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

// ---- the client's events ----

struct Event {
    bool error = false;  // Error() rather than Log()
    std::string state;   // empty for Error()
    std::string message;
};

class CaptureLog : public client::EventLogger {
public:
    void log(const std::string& state, const std::string& message) override;
    void error(const std::string& message) override;

    std::vector<Event> events() const;
    // Events whose message contains `needle`.
    std::vector<Event> matching(const std::string& needle) const;
    int count(const std::string& needle) const { return static_cast<int>(matching(needle).size()); }
    // Waits until at least `n` messages contain `needle`.
    bool wait_for(const std::string& needle, int n, Millis limit) const;
    // Every line, for failure messages.
    std::string dump() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

// ---- obfs4proxy ----

// A bridge identity: the obfs4_state.json that obfs4proxy wrote and the
// certificate it printed for it.
struct Identity {
    std::string state_json;
    std::string cert;
    std::string error;  // why making it failed; empty when it worked
};
// Runs obfs4proxy once in a fresh state directory and keeps what it made.
Identity make_identity();

// Runs a command inside network namespace `ns` (empty: here).
std::vector<std::string> in_netns(const std::string& ns, std::vector<std::string> argv);

// Debian's obfs4proxy as a server with a given identity, listening on
// `bind` ("HOST:PORT"; port 0 lets it choose) and handing each connection's
// plain bytes to `orport`.
class Obfs4Proxy {
public:
    Obfs4Proxy(const Identity& id, const std::string& bind, const std::string& orport, const std::string& netns = "");
    ~Obfs4Proxy();
    Obfs4Proxy(const Obfs4Proxy&) = delete;
    Obfs4Proxy& operator=(const Obfs4Proxy&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }
    const std::string& cert() const { return cert_; }
    std::string log_text() const;

private:
    std::string state_dir_;
    std::unique_ptr<testsupport::Process> proc_;
    std::string error_, address_, cert_;
};

// One obfs4proxy per port of `host`, all with one identity; ok() only when
// every one came up and printed the identity's certificate.
class Obfs4Fleet {
public:
    Obfs4Fleet(const Identity& id, const std::string& host, const std::vector<int>& ports, const std::string& orport,
               const std::string& netns = "");
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    size_t size() const { return servers_.size(); }
    Obfs4Proxy& at(size_t i) { return *servers_[i]; }
    std::vector<std::string> addresses() const;

private:
    std::vector<std::unique_ptr<Obfs4Proxy>> servers_;
    std::string error_;
};

// ---- seeded ports ----

// The ports a client with this seed and count dials, in its order.
std::vector<int> seeded_ports(int64_t seed, uint64_t count);
// Whether a TCP (or UDP) socket can bind 127.0.0.1:port right now.
bool port_free(int port, bool udp);
// The first seed from `start` on whose `count` ports are distinct and free
// on 127.0.0.1 now. The hop ports overlap the ephemeral range, so a fixed
// seed could collide with whatever else runs on the machine.
int64_t free_seed(uint64_t count, bool udp, int64_t start);

// Keeps a TCP port on 127.0.0.1 while no server is on it. The hop ports lie
// in the ephemeral range, so a port left empty for seconds can be taken as
// a source port by another process of a parallel suite. A socket bound
// there but not listening refuses connections as an empty port does, and
// keeps the port out of other connections' reach. Release it just before
// the server starts. Like port_free, it binds over the connections a
// stopped server left in TIME_WAIT.
class PortHold {
public:
    explicit PortHold(int port);
    ~PortHold() { release(); }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    // Whether the port is held (false once released).
    bool ok() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

// A starting seed that differs between test processes run side by side.
int64_t seed_start();

// ---- the server side ----

// The test's own UDP echo on 127.0.0.1.
using UdpEcho = testsupport::UdpEcho;

// The unframing TCP service of tests/peers/unframer in front of a UDP target.
class Unframer {
public:
    Unframer(const std::string& udp_host, int udp_port, bool shared, const std::string& netns = "");
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string error() { return proc_.stderr_text(); }

private:
    testsupport::Process proc_;
    int port_ = 0;
};

// A TCP service on 127.0.0.1 that plays the server side by script: each
// accepted connection goes to `script` on a thread of its own. Closing the
// service shuts every connection down, which ends the scripts' reads.
class ScriptedSide {
public:
    using Script = std::function<void(int fd)>;
    explicit ScriptedSide(Script script);
    ~ScriptedSide();
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }

private:
    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Blocking helpers for scripts.
bool read_exact(int fd, uint8_t* p, size_t n);
bool write_all(int fd, const Bytes& b);
// One frame: two little-endian length bytes, then the datagram.
std::optional<Bytes> read_frame(int fd);
Bytes frame(const Bytes& datagram);
// Echoes every frame back on its connection until the connection ends.
void echo_frames(int fd);

// ---- OpenVPN's place ----

// A UDP socket on 127.0.0.1 that sends to the client and reads its replies.
class UdpPeer {
public:
    UdpPeer();
    ~UdpPeer();
    void send(const asio::ip::udp::endpoint& to, const Bytes& b);
    std::optional<Bytes> recv(Millis limit);
    // Sends `b` every `every` until a reply comes, at most `limit` long.
    std::optional<Bytes> ask(const asio::ip::udp::endpoint& to, const Bytes& b, Millis limit, Millis every = 300ms);
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Sends one UDP datagram whose IP source is `src_ip:src_port`, through a raw
// socket. False when this process may not open raw sockets.
bool send_spoofed(const std::string& src_ip, int src_port, const asio::ip::udp::endpoint& to, const Bytes& payload);

// Numbered datagrams of varied sizes, sent at a steady pace and checked on
// their way back.
struct TrafficReport {
    int sent = 0;
    int echoed = 0;      // distinct datagrams that came back intact
    int corrupt = 0;     // came back with other bytes or length
    int duplicates = 0;  // came back more than once
    bool big_echoed = false;
    // The runs of numbers that never came back, with the seconds into the
    // run at which they were sent: a loss can then be laid beside the
    // client's log.
    std::string lost;
    // How long the echoes took, send to return, in milliseconds: a loss
    // beside echo delays near the cleanup pause points at a stream closed
    // with its echoes still on the way.
    double delay_p50_ms = 0, delay_p99_ms = 0, delay_max_ms = 0;
    std::string summary() const;
};
// One datagram of `big` bytes goes out among the others (0: none).
TrafficReport run_traffic(const asio::ip::udp::endpoint& to, std::chrono::seconds duration, Millis gap,
                          size_t big = 65507, size_t max_size = 1400);

// ---- the client in this process ----

// A HopClient whose Start runs on a thread of its own, with a context the
// run cancels when it ends.
class HopRun {
public:
    explicit HopRun(client::HoppingConfig cfg);
    ~HopRun();

    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    std::shared_ptr<client::HopClient> client;

    // The local UDP address once Start has bound it.
    std::optional<asio::ip::udp::endpoint> wait_bound(Millis limit = 20s);
    // Cancels the context and returns what Start returned.
    std::pair<bool, base::Error> stop();

private:
    base::ContextPtr ctx_;
    base::CancelFunc cancel_;
    std::thread thread_;
    std::pair<bool, base::Error> result_;
    bool stopped_ = false;
};

// The client's settings for the one remote 127.0.0.1 with `cert`, on the
// ports of `seed` and `count`, listening on a port of its own choice.
client::HoppingConfig hop_config(const std::string& cert, int64_t seed, uint64_t count, uint64_t min_hop,
                                 uint64_t jitter);

}  // namespace hope2e
