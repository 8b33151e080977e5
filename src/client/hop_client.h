// The client of hopping mode: relays OpenVPN's datagrams, framed, over obfs4
// streams and moves to a fresh random endpoint every few seconds.
//
// Every task runs on the process executor (one thread), so the locks below
// are never contended by two threads of this client at once; they are kept
// because the lists they guard are shared between tasks, and none of them is
// ever held across a suspension point.
#pragma once

#include <asio/experimental/channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/log.h"
#include "base/stream.h"
#include "bridge/carrier.h"
#include "bridge/dialer.h"
#include "client/events.h"
#include "client/hop_config.h"
#include "hop/datagram_queue.h"
#include "hop/schedule.h"

namespace client {

// The time limit of every dial the hop loop makes.
inline constexpr std::chrono::seconds kDialGiveUpTime{15};
// How often the open streams are asked whether their data goes unanswered.
inline constexpr std::chrono::milliseconds kDoubtCheck{250};

class HopClient : public std::enable_shared_from_this<HopClient> {
public:
    HopClient(base::ContextPtr ctx, base::CancelFunc stop, const HoppingConfig& config);

    // Opens the first stream, binds the local UDP address, starts hopping and
    // relaying, then blocks until the context ends (true, no error). A start
    // that fails returns false and the error.
    std::pair<bool, base::Error> start();
    bool is_started() const { return state_.load() != ClientState::kStopped; }
    ClientState state() const { return state_.load(); }

    // Set before Start to receive the events instead of the process log.
    std::shared_ptr<client::EventLogger> event_logger;

    // The local UDP address actually bound (useful when proxy_addr asks for port 0).
    std::optional<asio::ip::udp::endpoint> bound_address() const;

private:
    using StreamChannel = asio::experimental::channel<void(std::error_code, base::StreamPtr)>;
    struct Race;

    // An open stream and the endpoint it was dialed to.
    struct Live {
        base::StreamPtr stream;
        size_t endpoint = 0;
        // Its data goes unanswered now: datagrams go to a stream that is not.
        bool in_doubt = false;
        // It was in doubt once as the newest, and a replacement was asked for.
        bool replaced = false;
        // A later hop's timer will close it.
        bool retiring = false;
    };

    asio::awaitable<base::Error> start_tasks();
    // Decodes every endpoint's certificate once; the first that does not
    // decode is the start's error.
    base::Error make_dialers();
    asio::awaitable<void> hop();
    // Dials the hop's endpoint, with rivals when the schedule says so; the
    // stream that won with its endpoint, or nothing when every dial failed
    // (each counted by the schedule and logged).
    asio::awaitable<std::optional<std::pair<base::StreamPtr, size_t>>> dial_hop(size_t endpoint);
    // Resolves `endpoint`'s remote and starts its dial in `race`; false when
    // the remote cannot be had (counted as a failed dial).
    asio::awaitable<bool> enter(const std::shared_ptr<Race>& race, size_t endpoint);
    asio::awaitable<std::optional<std::string>> resolve_remote(const Obfs4Config& endpoint);
    asio::awaitable<base::Result<base::StreamPtr>> dial_remote(const base::ContextPtr& parent, bridge::Dialer& dialer,
                                                               const std::string& remote);
    asio::awaitable<void> take_over(base::StreamPtr stream, size_t endpoint);
    // Where `stream` is in obfs4Conns_, or its end; outLock_ held.
    std::deque<Live>::iterator listed(const base::StreamPtr& stream);
    // Closes `stream` if it is still listed and not the only one.
    void retire(const base::StreamPtr& stream);
    // Every kDoubtCheck: marks the streams whose data goes unanswered, and
    // asks for a replacement of the newest when it is one of them, without
    // waiting for it to fail.
    asio::awaitable<void> watch_streams();
    // Takes a stream that failed out of the list, closes it and asks for a
    // replacement at once; false when it was no longer listed (retired, or
    // dropped already).
    bool drop_failed(const base::StreamPtr& stream, const base::Error& why);
    asio::awaitable<void> read_udp_write_tcp();
    base::Result<base::StreamPtr> get_usable_connection();
    asio::awaitable<void> read_tcp_write_udp();
    asio::awaitable<void> handle_obfs4_conn(base::StreamPtr stream);
    // A dialer for one endpoint's certificate, over the configured carrier.
    base::Result<std::shared_ptr<bridge::Dialer>> make_dialer(const std::string& cert);

    template <typename... Args>
    void log(fmt::format_string<Args...> f, Args&&... args) {
        emit_event(event_logger, state_.load(), fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        emit_event(event_logger, std::nullopt, fmt::format(f, std::forward<Args>(args)...));
    }
    // For lines a peer can cause once per datagram: folded by call site.
    template <typename... Args>
    void log_folded(fmt::format_string<Args...> f, Args&&... args) {
        emit_folded_event(event_logger, state_.load(), base::format_kind<Args...>(f),
                          fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error_folded(fmt::format_string<Args...> f, Args&&... args) {
        emit_folded_event(event_logger, std::nullopt, base::format_kind<Args...>(f),
                          fmt::format(f, std::forward<Args>(args)...));
    }

    bridge::Carrier carrier_;
    std::string ProxyAddr_;
    std::unique_ptr<StreamChannel> newObfs4Conn_;
    std::deque<Live> obfs4Conns_;  // newest first; guarded by outLock_
    Obfs4Endpoints obfs4Endpoints_;
    // One dialer per distinct certificate, made at start.
    std::map<std::string, std::shared_ptr<bridge::Dialer>> dialers_;
    // The hop loop's pause; a lost stream cancels it to hop at once.
    std::unique_ptr<asio::steady_timer> hop_timer_;
    std::map<std::string, int32_t> dial_failures_;  // the hop loop's alone
    std::atomic<ClientState> state_{ClientState::kStopped};
    base::ContextPtr ctx_;
    base::CancelFunc stop_;
    std::unique_ptr<asio::ip::udp::socket> openvpnConn_;
    std::optional<asio::ip::udp::endpoint> openvpnAddr_;  // guarded by openvpnAddrLock_
    mutable std::shared_mutex openvpnAddrLock_;
    std::mutex outLock_;
    hop::Schedule hops_;  // the hop loop's alone
    // Room for 2048 datagrams; the stream readers wait while it is full.
    std::unique_ptr<hop::DatagramQueue> fromTCP_;
    base::StreamPtr firstConn_;
};

std::shared_ptr<HopClient> new_hop_client(base::ContextPtr ctx, base::CancelFunc stop, const HoppingConfig& config);

}  // namespace client
