// The relays that run once a command is established: both directions of a
// TCP pair, and the datagrams of a UDP association.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include <memory>
#include <system_error>

#include "base/error.h"
#include "base/stream.h"
#include "socks5/conn.h"
#include "socks5/request.h"

namespace socks5 {

// Unbuffered: a relay's send waits until the connection's task takes the
// value. Closed once the relay has ended; receiving then fails.
using ErrorQueue = asio::experimental::channel<void(std::error_code, base::Error)>;
using ErrorQueuePtr = std::shared_ptr<ErrorQueue>;

// What a replacement must keep: TransportTCP returns at once, reports one
// value per direction (no error for a clean end), closes the queue when both
// are done and closes both connections; TransportUDP returns when the
// association is over and has closed the UDPConn.
class Transporter {
public:
    virtual ~Transporter() = default;
    virtual ErrorQueuePtr TransportTCP(base::StreamPtr client, base::StreamPtr remote) = 0;
    virtual asio::awaitable<base::Error> TransportUDP(std::shared_ptr<UDPConn> server, Request request) = 0;
};

class transport : public Transporter {
public:
    ErrorQueuePtr TransportTCP(base::StreamPtr client, base::StreamPtr remote) override;
    asio::awaitable<base::Error> TransportUDP(std::shared_ptr<UDPConn> server, Request request) override;
};

extern transport DefaultTransporter;

}  // namespace socks5
