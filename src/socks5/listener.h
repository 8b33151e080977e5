// What the accept loop serves: anything that hands out connections. The TCP
// listener is the real one; tests put scripted failures behind the same face.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/runtime.h"
#include "base/stream.h"

namespace socks5 {

// A connection, or an error with the system error behind it (if any), which
// decides whether the accept loop retries.
struct Accepted {
    base::StreamPtr conn;
    base::Error err;
    std::error_code sys;
    // The I/O thread the connection was placed on, held for its life; none
    // when it stays on the listener's own.
    std::shared_ptr<base::Placement> placement = nullptr;
};

class Listener {
public:
    virtual ~Listener() = default;
    virtual asio::awaitable<Accepted> accept() = 0;
    virtual base::Error close() = 0;
    virtual base::NetAddr addr() const = 0;
};

class TcpListener : public Listener {
public:
    // host:port to one endpoint; a name takes its first IPv4 address if it
    // has one, an empty host means every local address.
    static asio::awaitable<base::Result<asio::ip::tcp::endpoint>> resolve(std::string address);
    static base::Result<std::shared_ptr<TcpListener>> listen_on(const asio::any_io_executor& ex,
                                                                const asio::ip::tcp::endpoint& ep,
                                                                const std::string& text);
    // resolve, then listen_on; errors read "listen tcp <address>: ...".
    static asio::awaitable<base::Result<std::shared_ptr<TcpListener>>> listen(std::string address);

    asio::awaitable<Accepted> accept() override;
    base::Error close() override;
    base::NetAddr addr() const override { return addr_; }
    // From now on each accepted connection is placed on an I/O thread of the
    // pool (base::place_connection) instead of the listener's own, and counts
    // there until its client has finished sending or it ends.
    void spread_across_threads();

    TcpListener(asio::ip::tcp::acceptor acc);

private:
    // accept() of a spreading listener: the descriptor goes to the reactor of
    // the thread the connection is placed on and to no other.
    asio::awaitable<Accepted> accept_placed();
    Accepted failed(const std::error_code& ec) const;

    asio::ip::tcp::acceptor acc_;
    std::optional<asio::ip::tcp::endpoint> own_end_;  // set when bound to one address, not a wildcard
    base::NetAddr addr_;
    bool closed_ = false;
    bool spread_ = false;
};

}  // namespace socks5
