// The kcp-go peer for tests and benchmarks: a KCP endpoint built from
// Debian's kcp-go (tests/peers/kcp_peer/main.go), so our KCP is checked
// against a library nobody here wrote.
//
// Link `kcp_peer_helper` and include "peers/kcp_peer/kcp_peer.h". CMake
// builds the Go program once into the build tree (offline, GOPATH mode)
// before anything that links the helper.
//
//   auto peer = peers::KcpPeer::Pipe("127.0.0.1:" + std::to_string(tcp_port));
//   auto s = co_await kcp::Dial(peer->address());   // bytes come out on TCP
//
// A server serves every session until the object goes away; it also ends by
// itself when the test process dies, because its standard input closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace peers {

// Path of the built peer program.
std::string kcp_peer_binary();

class KcpPeer {
public:
    // Pipes each KCP session to a new TCP connection to `target`; with
    // `netns`, inside that network namespace.
    static std::unique_ptr<KcpPeer> pipe(const std::string& target, const std::string& listen = "127.0.0.1:0",
                                         const std::string& netns = "");
    // Sends each session's bytes back.
    static std::unique_ptr<KcpPeer> echo(const std::string& listen = "127.0.0.1:0");
    // Reads an 8-byte little-endian count and that many bytes, then answers
    // one byte (the benchmark's far end).
    static std::unique_ptr<KcpPeer> sink(const std::string& listen = "127.0.0.1:0");
    // A Sink that also notes when each session's data arrived, each time
    // its byte count passes a multiple of `every`; see arrivals().
    static std::unique_ptr<KcpPeer> timeline_sink(uint64_t every, const std::string& listen = "127.0.0.1:0");

    // Throws std::runtime_error with the peer's own words when it does not
    // come up within `limit`.
    KcpPeer(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(20),
            const std::string& netns = "");
    ~KcpPeer();

    int pid() const { return proc_.pid(); }
    uint16_t port() const { return port_; }
    std::string address() const { return host_ + ":" + std::to_string(port_); }
    testsupport::Process& process() { return proc_; }

    // For a timeline_sink: waits until session `conv` has delivered all its
    // bytes, then returns when they arrived.
    struct Arrival {
        double seconds = 0;  // since the count header had arrived
        uint64_t bytes = 0;  // payload bytes read by then, header not counted
    };
    struct Arrivals {
        bool ok = false;
        std::string error;            // what went wrong when !ok
        std::vector<Arrival> points;  // in time order, beginning with {0, 0}
        uint64_t bytes = 0;           // all that the session delivered
        double seconds = 0;           // from the header to the last byte
    };
    Arrivals arrivals(uint32_t conv, std::chrono::milliseconds limit);

private:
    testsupport::Process proc_;
    std::string host_;
    uint16_t port_ = 0;
};

// One run of the peer as a client against a Sink: sends `bytes` and waits
// for the answer.
struct KcpClientRun {
    bool ok = false;
    std::string error;       // what went wrong when !ok
    double seconds = 0;      // as the client measured it
    double cpu_seconds = 0;  // user + system time of the client process
    uint32_t conv = 0;       // its session's conversation id
};
KcpClientRun run_kcp_client(const std::string& server, uint64_t bytes, std::chrono::milliseconds limit);

// The peer as clients of a KCP server of ours that speaks the exchange of
// tests/kcp/far_end.h: `sessions` at once, indexes first.., each sending
// `bytes` of its up pattern while it reads `bytes` back and the end mark.
struct KcpExchange {
    uint64_t index = 0;
    bool ok = false;
    std::string error;        // the peer's words when !ok
    uint32_t conv = 0;        // its session's conversation id
    std::string down_digest;  // SHA-256 (hex) of what the session read
    double seconds = 0;
};
// One entry per session, in index order; a peer that does not finish within
// `limit` is stopped and its sessions without a line fail. With `netns`,
// the peer runs inside that network namespace.
std::vector<KcpExchange> run_kcp_exchange(const std::string& server, uint64_t bytes, int sessions, uint64_t first,
                                          std::chrono::milliseconds limit, const std::string& netns = "");

}  // namespace peers
