// The SOCKS server: its configuration, the accept loop, the per-connection
// negotiation (SOCKS5, and SOCKS4/4a when a client opens with 4), the
// commands and the hand-over to the relays.
//
// A Server lives in a shared_ptr: every connection task keeps it alive. Set
// the exported fields before serving; connection tasks read them unlocked.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/stream.h"
#include "socks5/address.h"
#include "socks5/common.h"
#include "socks5/conn.h"
#include "socks5/listener.h"
#include "socks5/request.h"
#include "socks5/relay.h"

namespace socks5 {

// Receives each formatted error line of a server (no line break added).
using LogFunc = std::function<void(const std::string& line)>;

// The sub-negotiation of one method. May run in many connections at once.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual asio::awaitable<base::Error> Authenticate(base::Stream& in, base::Stream& out) = 0;
};

// One Serve call's registration of its listener.
struct ListenerHandle {
    std::shared_ptr<Listener> listener;
};

// What handShake agreed: the greeting's version (4 or 5) and the request.
struct Negotiated {
    uint8_t version = 0;
    Request request;
};

// What a command established: a TCP connection (CONNECT, BIND) or the
// association's UDP socket.
struct Established {
    base::StreamPtr conn;
    UDPSocketPtr udp;
};

// Writes a reply in one write. VER 5: VER REP RSV and the SOCKS5 address.
// VER 4: 00 REP DSTPORT DSTIP, for an IPv4 address only (else ErrSocks4NotIpv4
// and nothing written).
asio::awaitable<base::Error> sendReply(base::Stream& out, const Reply& r);

// The first octet: 4 or 5, else a version_error.
asio::awaitable<base::Result<uint8_t>> checkVersion(base::Stream& in);

class Server : public std::enable_shared_from_this<Server> {
public:
    std::string Addr;    // listen address of ListenAndServe; empty: "0.0.0.0:1080"
    std::string BindIP;  // where BIND listens and UDP ASSOCIATE binds; ListenAndServe makes "" "localhost"
    std::chrono::nanoseconds ReadTimeout{0};   // negotiation only; 0: none
    std::chrono::nanoseconds WriteTimeout{0};  // negotiation only; 0: none
    std::map<uint8_t, std::shared_ptr<Authenticator>> Authenticators;
    // Connects the target of a CONNECT: network "tcp" and host:port, a name
    // passed on unresolved. Unset: plain TCP.
    base::DialFunc Dial;
    LogFunc ErrorLog;                                    // unset: the process log
    bool DisableSocks4 = false;                          // refuse clients that open with 4

    // Listens on Addr and serves until serving fails. Refuses at once (and
    // opens nothing) when shutting down or when BindIP is an all-zero
    // address; a failed listen comes back unchanged.
    asio::awaitable<base::Error> ListenAndServe();
    // Accepts until a failure that is not temporary; never closes `l`.
    asio::awaitable<base::Error> Serve(std::shared_ptr<Listener> l);
    // Stops serving: sets the shutting-down flag, closes the done signal and
    // every listener and relayed connection the server tracks. Callable from
    // any thread; the closing itself runs on the process executor.
    void Close();

    // The rest is the package's own machinery, open to its tests.
    std::atomic<int32_t> isShutdown{0};
    mutable std::mutex mu;  // guards the three below, their creation included
    std::unique_ptr<std::set<std::shared_ptr<ListenerHandle>>> listeners;
    std::unique_ptr<std::set<base::StreamPtr>> activeConn;
    std::shared_ptr<DoneSignal> doneCh;

    bool trackListener(const std::shared_ptr<ListenerHandle>& h, bool add);
    void trackConn(const base::StreamPtr& c, bool add);
    std::shared_ptr<DoneSignal> getDoneChan();
    bool inShuttingDown() const { return isShutdown.load() != 0; }
    base::DialFunc dialFn() const;

    template <typename... Args>
    void logf(fmt::format_string<Args...> f, Args&&... args) const {
        std::string line = fmt::format(f, std::forward<Args>(args)...);
        if (ErrorLog) ErrorLog(line);
        else base::log_line(line);
    }

    asio::awaitable<void> serveconn(base::StreamPtr client);
    asio::awaitable<base::Result<Negotiated>> handShake(base::StreamPtr client);
    asio::awaitable<base::Error> authentication(base::StreamPtr client);
    asio::awaitable<base::Error> MethodSelect(std::span<const uint8_t> methods, base::StreamPtr client);
    bool IsAllowNoAuthRequired() const;
    asio::awaitable<base::Result<Request>> readSocks5Request(base::StreamPtr client);
    asio::awaitable<base::Result<Request>> readSocks4Request(base::StreamPtr client);
    // Runs the request's command the way the greeting's version has it.
    asio::awaitable<base::Result<Established>> establish(base::StreamPtr client, const Negotiated& neg);

private:
    struct Dialect;
    static const Dialect kSocks5, kSocks4;

    asio::awaitable<base::Result<Established>> connect(base::StreamPtr client, const Request& req, const Dialect& d);
    asio::awaitable<base::Result<Established>> bind(base::StreamPtr client, const Request& req, const Dialect& d);
    asio::awaitable<base::Result<Established>> udp_associate(base::StreamPtr client, const Request& req);
    asio::awaitable<void> relay(base::StreamPtr client, const Request& req, Established dest);
};

}  // namespace socks5
