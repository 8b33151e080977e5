// The client of SOCKS mode: a local SOCKS server whose CONNECTs are dialed
// through obfs4 with one bridge certificate.
#pragma once

#include <fmt/format.h>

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

class Client : public std::enable_shared_from_this<Client> {
public:
    Client(base::ContextPtr ctx, bridge::Carrier carrier, std::string socksAddr, std::string obfs4Cert);

    // Runs the SOCKS server and blocks until the context ends (true, no
    // error) or starting fails (false and the error). Holds the client's lock
    // for the whole call.
    std::pair<bool, base::Error> Start();
    // True while the server record exists; read under the lock by Start.
    bool IsStarted() const { return server != nullptr; }

    std::string SocksAddr;
    // Set before Start to receive the events instead of the process log.
    std::shared_ptr<client::EventLogger> EventLogger;

private:
    struct ErrorQueue;
    void startSocksServer(std::shared_ptr<ErrorQueue> queue);

    // The process log gets a non-empty format as formatted; an empty one
    // makes an empty line (the "STOPPED" event). The state goes only to an
    // EventLogger.
    template <typename... Args>
    void log(ClientState state, fmt::format_string<Args...> f, Args&&... args) {
        emit_event(EventLogger, state, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        emit_event(EventLogger, std::nullopt, fmt::format(f, std::forward<Args>(args)...));
    }

    base::ContextPtr ctx;
    bridge::Carrier carrier_;
    std::string obfs4Cert;
    std::shared_ptr<socks5::Server> server;
    std::mutex mux;
};

std::shared_ptr<Client> NewClient(base::ContextPtr ctx, bridge::Carrier carrier, std::string socksAddr, std::string obfs4Cert);

}  // namespace client
