// The peers and clients the bad-input table needs: blocking loopback
// sockets for the test thread, echo peers, a SOCKS server with its log
// captured, a pretend obfs4 bridge that answers a dial with scripted bytes,
// and a KCP peer on its own thread. Every wait is bounded.
#pragma once

#include <netinet/in.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/stream.h"
#include "kcp/engine.h"
#include "obfs4/drbg.h"
#include "obfs4/frames.h"
#include "obfs4/handshake.h"
#include "socks5/server.h"
#include "support/log_lines.h"
#include "support/socks5_exchange.h"

namespace badinput {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes hex_bytes(const std::string& hex);  // "05 01 00" -> {5, 1, 0}
std::string hex_of(const Bytes& b);
Bytes text_bytes(const std::string& s);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes be16(uint16_t v);

// A blocking TCP connection to 127.0.0.1 from the test thread.
class TcpClient {
public:
    explicit TcpClient(uint16_t port);
    ~TcpClient();
    void send(const Bytes& b);
    void shutdown_write();
    // Exactly n bytes, or what arrived before the end, an error or the limit.
    Bytes read_n(size_t n, std::chrono::milliseconds limit = 3s);
    // Everything until the peer closes (or the limit).
    Bytes read_all(std::chrono::milliseconds limit = 3s);
    // True when the peer has closed: a read gives the end or a reset.
    bool closed_by_peer(std::chrono::milliseconds limit = 3s);
    std::string local_text() const;  // "127.0.0.1:port"
    Bytes recv(size_t n) { return read_n(n); }

private:
    int fd_ = -1;
};

// A UDP socket on 127.0.0.1 for the test thread.
class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    uint16_t port() const;
    void send_to(const Bytes& b, uint16_t port);
    std::optional<Bytes> receive(std::chrono::milliseconds limit = 3s);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Echo peers on the process executor; they live until the process ends.
uint16_t tcp_echo_port();
uint16_t udp_echo_port();

// The lines a server logs, for a test thread to wait on.
using LogSink = testsupport::LogLines;

// A SOCKS server with default settings on an ephemeral loopback port.
class SocksServer {
public:
    SocksServer();
    ~SocksServer();
    uint16_t port() const { return port_; }
    LogSink& log() { return *log_; }

private:
    std::shared_ptr<socks5::Server> srv_;
    std::shared_ptr<LogSink> log_;
    uint16_t port_ = 0;
};

// SOCKS5 client steps on a TcpClient: the greeting, then CONNECT to
// 127.0.0.1:port; both answers.
testsupport::Socks5Answer socks_connect(TcpClient& c, uint16_t port);
// The greeting, then UDP ASSOCIATE naming `client_port`; the relay's port, or
// 0 when either is refused.
uint16_t socks_associate(TcpClient& c, uint16_t client_port);

// The keys of a pretend bridge.
struct Identity {
    obfs4::Key32 b{}, pub_b{};
    obfs4::NodeId id{};
    static Identity make(uint8_t tag);
    std::array<uint8_t, 52> mac_key() const;
    std::string cert() const;
};

// The far end of one obfs4 dial: a Stream that takes the client's request
// and answers with what its script sends. Everything runs on the process
// executor, like every Stream.
class Bridge : public base::Stream {
public:
    using Script = std::function<void(Bridge&)>;
    Bridge(Identity who, Script script);

    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override;
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override;
    base::Error close() override;
    base::NetAddr local_addr() const override;
    base::NetAddr remote_addr() const override;
    // A read waits until this deadline, and never longer than a few seconds.
    void set_read_deadline(base::Deadline d) override { readDeadline_ = d; }
    void set_write_deadline(base::Deadline) override {}
    asio::any_io_executor executor() const override;

    // For scripts. The marks and MACs are the server's; honest_reply() also
    // sets up the session keys that the frame helpers below use.
    const Identity& who() const { return who_; }
    std::span<const uint8_t> request() const { return request_; }
    std::string epoch() const { return epoch_; }
    Bytes honest_reply(size_t pad_len = 100);
    std::array<uint8_t, 16> mark(std::span<const uint8_t> repr) const;
    std::array<uint8_t, 16> mac(std::span<const uint8_t> up_to_mark) const;
    // A frame sealed with the session keys around `plain`, exactly.
    Bytes seal(std::span<const uint8_t> plain);
    Bytes packet(uint8_t type, std::span<const uint8_t> payload, size_t pad = 0);
    // Just a length field announcing `box_len`, masked as the next frame's.
    Bytes length_field(uint16_t box_len);

    void send(const Bytes& b);
    void hang_up();     // EOF once everything sent has been read
    bool echo = false;  // frames from the client come back as payload frames

private:
    uint16_t next_mask();
    void wake();

    Identity who_;
    Script script_;
    Bytes request_;
    std::string epoch_;
    std::optional<obfs4::KeyMaterialBoth> okm_;
    std::optional<obfs4::HashDrbg> masks_;
    std::optional<obfs4::FrameDecoder> fromClient_;
    Bytes clientBytes_;
    uint64_t counter_ = 1;
    std::deque<uint8_t> pending_;
    bool hungUp_ = false, closed_ = false;
    base::Deadline readDeadline_;
    std::shared_ptr<asio::steady_timer> waker_;
};

// A KCP peer on the test's own thread: an engine on a loopback UDP socket
// that talks to one session.
class KcpPeer {
public:
    KcpPeer();
    ~KcpPeer();
    uint16_t port() const { return sock_.port(); }
    // Starts the engine for the session at `session_port` with `conv`.
    void attach(uint32_t conv, uint16_t session_port);
    void send_raw(const Bytes& datagram);
    void send_message(const Bytes& message);
    std::optional<Bytes> next_message(std::chrono::milliseconds limit = 3s);

private:
    void loop();

    UdpSocket sock_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::unique_ptr<kcp::Engine> engine_;
    uint16_t sessionPort_ = 0;
    std::deque<Bytes> got_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What standard output received while `fn` ran.
std::string capture_stdout(const std::function<void()>& fn);

}  // namespace badinput
