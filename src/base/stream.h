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
    std::string String() const;  // "1.2.3.4:80", "[::1]:80"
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
};

using StreamPtr = std::shared_ptr<Stream>;

// Reads exactly buf.size() bytes; ErrUnexpectedEOF() when the stream ends
// part way, ErrEOF() when it ends before the first byte.
asio::awaitable<Error> read_full(Stream& s, std::span<uint8_t> buf);

}  // namespace base
