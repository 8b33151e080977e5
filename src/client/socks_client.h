// The client of SOCKS mode: a local SOCKS server whose CONNECTs are dialed
// through obfs4 with one bridge certificate.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "bridge/carrier.h"
#include "client/events.h"

namespace socks5 {
class Server;
}

namespace client {

// The time a carrier's connect may take, as a hop's dial has it.
inline constexpr std::chrono::seconds kCarrierConnectLimit{15};
// From accept to the complete request; a client that stalls in between is
// closed, so stalled clients cannot keep every descriptor. None once relaying.
inline constexpr std::chrono::seconds kNegotiationLimit{30};

// Whether a SOCKS listen address ("host:port") may serve other hosts: any
// host part but a loopback address or "localhost". False for an address that
// cannot be listened on at all.
bool open_to_others(const std::string& listen_addr);

class Client : public std::enable_shared_from_this<Client> {
public:
    Client(base::ContextPtr ctx, bridge::Carrier carrier, std::string socks_addr, std::string obfs4_cert);

    // Runs the SOCKS server and blocks until the context ends (true, no
    // error) or starting fails (false and the error). Holds the client's lock
    // for the whole call.
    std::pair<bool, base::Error> start();
    // True while the server record exists; read under the lock by Start.
    bool is_started() const { return server_ != nullptr; }

    std::string socks_addr;
    // Set before Start to receive the events instead of the process log.
    std::shared_ptr<client::EventLogger> event_logger;

private:
    struct ErrorQueue;
    void start_socks_server(std::shared_ptr<ErrorQueue> queue);

    // The process log gets a non-empty format as formatted; an empty one
    // makes an empty line (the "STOPPED" event). The state goes only to an
    // EventLogger.
    template <typename... Args>
    void log(ClientState state, fmt::format_string<Args...> f, Args&&... args) {
        emit_event(event_logger, state, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        emit_event(event_logger, std::nullopt, fmt::format(f, std::forward<Args>(args)...));
    }

    base::ContextPtr ctx_;
    bridge::Carrier carrier_;
    std::string obfs4_cert_;
    std::shared_ptr<socks5::Server> server_;
    std::mutex mux_;
};

std::shared_ptr<Client> new_client(base::ContextPtr ctx, bridge::Carrier carrier, std::string socks_addr,
                                   std::string obfs4_cert);

}  // namespace client
