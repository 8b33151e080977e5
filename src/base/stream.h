// The one byte-stream interface: TCP connections, KCP sessions and obfs4
// streams all implement it, so whatever dials can hand any of them on.
//
// A stream's operations run on its executor: call them from coroutines on
// that executor. One read and one write may be pending at the same time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace base {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A network address as the program prints it: "tcp"/"udp" and host:port.
struct NetAddr {
    std::string network;  // "tcp" or "udp"
    asio::ip::address ip;
    uint16_t port = 0;
    std::string text() const;  // "1.2.3.4:80", "[::1]:80"
};

class Stream {
public:
    virtual ~Stream() = default;

    // Reads at least one byte and at most buf.size(). At the clean end of the
    // stream it returns ErrEOF(); a passed deadline gives ErrTimeout().
    virtual asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) = 0;
    // Writes all of buf, or returns the error together with what was written.
    virtual asio::awaitable<Result<size_t>> write(std::span<const uint8_t> buf) = 0;
    // Closes the stream; pending operations end with an error. A second close
    // returns an error and changes nothing.
    virtual Error close() = 0;

    virtual NetAddr local_addr() const = 0;
    virtual NetAddr remote_addr() const = 0;

    // An absent deadline means none. A deadline in the past fails pending and
    // later operations with ErrTimeout() until it is moved.
    virtual void set_deadline(Deadline d) {
        set_read_deadline(d);
        set_write_deadline(d);
    }
    virtual void set_read_deadline(Deadline d) = 0;
    virtual void set_write_deadline(Deadline d) = 0;

    virtual asio::any_io_executor executor() const = 0;

    // What only some streams can do. The defaults say "not supported":
    // callers ask and fall back, so a stream needs to implement only what its
    // transport really has.

    // Whether wait_readable and try_read work. A relay with many idle
    // connections then holds a buffer only while data is actually flowing,
    // instead of one per pending read.
    virtual bool reports_readable() const { return false; }
    // Completes once a read would not wait: data, the end of the stream or an
    // error is there. Consumes nothing. The read deadline applies, as for read.
    virtual asio::awaitable<Error> wait_readable();
    // Reads what is there without waiting: 0 means nothing yet; otherwise as
    // read (at least one byte, or ErrEOF() or another error).
    virtual Result<size_t> try_read(std::span<uint8_t> buf);

    // Half-close: no more writes; the peer reads the end of the stream.
    virtual Error close_write();

    // For a peer whose end of the stream has been read already: completes
    // without error once the peer has really gone (the connection failed: a
    // reset, keep-alive probes unanswered). Cancellable; with an error when
    // cancelled or closed.
    virtual asio::awaitable<Error> wait_peer_gone();
    // For a peer that has sent nothing yet: completes once it ends or breaks
    // the connection. Consumes nothing. Once the peer has sent data, nothing
    // behind that data can be seen, so the wait lasts until cancelled.
    virtual asio::awaitable<void> wait_hangup();

    // Whether what we sent has waited so long with no sign from the peer
    // that the path is in doubt: still seconds before the stream would fail
    // for it, and it may yet recover. Cheap enough to ask several times a
    // second. Streams that cannot tell say false.
    virtual bool unanswered() const { return false; }
};

using StreamPtr = std::shared_ptr<Stream>;

// Opens a connection to address ("host:port") over network ("tcp"): what
// every layer that dials is handed. Empty means absent.
using DialFunc = std::function<asio::awaitable<Result<StreamPtr>>(std::string network, std::string address)>;

// "operation not supported": the stream lacks an optional capability.
const Error& ErrNotSupported();

// Reads exactly buf.size() bytes; ErrUnexpectedEOF() when the stream ends
// part way, ErrEOF() when it ends before the first byte.
asio::awaitable<Error> read_full(Stream& s, std::span<uint8_t> buf);

}  // namespace base
