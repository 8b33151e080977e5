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

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/stream.h"
#include "socks5/address.h"
#include "socks5/common.h"
#include "socks5/conn.h"
#include "socks5/listener.h"
#include "socks5/relay.h"
#include "socks5/request.h"

namespace socks5 {

// A dial under a context, which may end before the dial does.
using ContextDialFunc = std::function<asio::awaitable<base::Result<base::StreamPtr>>(
    base::ContextPtr ctx, std::string network, std::string address)>;

// Receives each formatted error line of a server (no line break added).
using LogFunc = std::function<void(const std::string& line)>;

// The sub-negotiation of one method. May run in many connections at once.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual asio::awaitable<base::Error> authenticate(base::Stream& in, base::Stream& out) = 0;
    // The same, keeping what the client sent for the dial of its request;
    // a method that carries nothing worth keeping gives no credentials.
    virtual asio::awaitable<base::Result<std::optional<Credentials>>> authenticate_for(base::Stream& in,
                                                                                       base::Stream& out);
};

// RFC 1929 username/password. `check` decides on what the client sent: an
// error is answered with status 01 and ends the connection with that error;
// otherwise status 00, and the fields go with the request to its dial.
class UserPassAuthenticator : public Authenticator {
public:
    using Check = std::function<base::Error(const Credentials&)>;
    explicit UserPassAuthenticator(Check check) : check_(std::move(check)) {}
    asio::awaitable<base::Error> authenticate(base::Stream& in, base::Stream& out) override;
    asio::awaitable<base::Result<std::optional<Credentials>>> authenticate_for(base::Stream& in,
                                                                               base::Stream& out) override;

private:
    Check check_;
};

// A dial that also gets what the client identified itself with; its context
// ends as a ContextDialFunc's does.
using CredentialDialFunc = std::function<asio::awaitable<base::Result<base::StreamPtr>>(
    base::ContextPtr ctx, std::string network, std::string address, Credentials credentials)>;

// One Serve call's registration of its listener.
struct ListenerHandle {
    std::shared_ptr<Listener> listener;
};

// What hand_shake agreed: the greeting's version (4 or 5) and the request.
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
asio::awaitable<base::Error> send_reply(base::Stream& out, const Reply& r);

// The first octet: 4 or 5, else a version_error.
asio::awaitable<base::Result<uint8_t>> check_version(base::Stream& in);

class Server : public std::enable_shared_from_this<Server> {
public:
    std::string address;  // listen address of listen_and_serve; empty: "0.0.0.0:1080"
    std::string bind_ip;  // where BIND listens and UDP ASSOCIATE binds; listen_and_serve makes "" "localhost"
    std::chrono::nanoseconds read_timeout{0};   // negotiation only; 0: none
    std::chrono::nanoseconds write_timeout{0};  // negotiation only; 0: none
    std::map<uint8_t, std::shared_ptr<Authenticator>> authenticators;
    // Connects the target of a CONNECT: network "tcp" and host:port, a name
    // passed on unresolved. Unset: plain TCP.
    base::DialFunc dial;
    // Taken instead of `dial` when set. Its context ends when the client
    // hangs up while the dial runs: a client that gave up holds no carrier
    // and no handshake.
    ContextDialFunc dial_context;
    LogFunc error_log;            // unset: the process log
    bool disable_socks4 = false;  // refuse clients that open with 4
    // Set: a SOCKS4 request's USERID must pass it, or the request is
    // answered 91 and ends with its error. Unset: the USERID is not looked at.
    UserPassAuthenticator::Check check_socks4_user_id;
    // Set: CONNECTs that came with credentials are dialed through it instead
    // of `dial`.
    CredentialDialFunc dial_with_credentials;

    // Listens on Addr and serves until serving fails. Refuses at once (and
    // opens nothing) when shutting down or when bind_ip is an all-zero
    // address; a failed listen comes back unchanged.
    asio::awaitable<base::Error> listen_and_serve();
    // Accepts until a failure that is not temporary; never closes `l`.
    asio::awaitable<base::Error> serve(std::shared_ptr<Listener> l);
    // Stops serving: sets the shutting-down flag, closes the done signal and
    // every listener and relayed connection the server tracks. Callable from
    // any thread; the closing itself runs on the process executor.
    void close();

    // The rest is the package's own machinery, open to its tests.
    std::atomic<int32_t> is_shutdown{0};
    mutable std::mutex mu;  // guards the three below, their creation included
    std::unique_ptr<std::set<std::shared_ptr<ListenerHandle>>> listeners;
    std::unique_ptr<std::set<base::StreamPtr>> active_conn;
    std::shared_ptr<DoneSignal> done_ch;

    bool track_listener(const std::shared_ptr<ListenerHandle>& h, bool add);
    void track_conn(const base::StreamPtr& c, bool add);
    std::shared_ptr<DoneSignal> get_done_chan();
    bool in_shutting_down() const { return is_shutdown.load() != 0; }
    base::DialFunc dial_fn() const;
    // The dial for this request that can be given up: with its credentials
    // when it has some and dial_with_credentials is set, else dial_context;
    // unset when neither applies (dial_fn() serves then).
    ContextDialFunc context_dial(const Request& req) const;

    template <typename... Args>
    void logf(fmt::format_string<Args...> f, Args&&... args) const {
        std::string line = fmt::format(f, std::forward<Args>(args)...);
        if (error_log) error_log(line);
        else base::log_line(line);
    }

    asio::awaitable<void> serveconn(base::StreamPtr client);
    asio::awaitable<base::Result<Negotiated>> hand_shake(base::StreamPtr client);
    // `got`, when given, receives what the chosen method kept for the dial.
    asio::awaitable<base::Error> authentication(base::StreamPtr client, std::optional<Credentials>* got = nullptr);
    asio::awaitable<base::Error> method_select(std::span<const uint8_t> methods, base::StreamPtr client,
                                               std::optional<Credentials>* got = nullptr);
    bool is_allow_no_auth_required() const;
    asio::awaitable<base::Result<Request>> read_socks5_request(base::StreamPtr client);
    asio::awaitable<base::Result<Request>> read_socks4_request(base::StreamPtr client);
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
