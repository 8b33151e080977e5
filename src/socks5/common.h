// What the whole SOCKS server shares: the protocol's numbers, the
// package's errors and their texts, the buffer pools and the field readers that take fixed-size and NUL-terminated fields off a
// stream or out of a datagram.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/buffer_pool.h"
#include "base/error.h"
#include "base/stream.h"

namespace socks5 {

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;

// Methods (RFC 1928, section 3).
inline constexpr uint8_t kNoAuthenticationRequired = 0;
inline constexpr uint8_t kGssapi = 1;
inline constexpr uint8_t kUsernamePassword = 2;
inline constexpr uint8_t kIanaAssigned = 3;
inline constexpr uint8_t kNoAcceptableMethods = 255;

// Commands.
inline constexpr uint8_t kConnect = 1;
inline constexpr uint8_t kBind = 2;
inline constexpr uint8_t kUdpAssociate = 3;

// The SOCKS5 reply codes this server sends; kUnassigned answers a request of
// an unknown version.
inline constexpr uint8_t kSuccessed = 0;
inline constexpr uint8_t kGeneralSocksServerFailure = 1;
inline constexpr uint8_t kConnectionNotAllowed = 2;
inline constexpr uint8_t kHostUnreachable = 4;
inline constexpr uint8_t kCommandNotSupported = 7;
inline constexpr uint8_t kAddressTypeNotSupported = 8;
inline constexpr uint8_t kUnassigned = 9;

// SOCKS4 reply codes.
inline constexpr uint8_t kGranted = 90;
inline constexpr uint8_t kRejected = 91;

// Address types.
inline constexpr uint8_t kIpv4Address = 1;
inline constexpr uint8_t kDomainname = 3;
inline constexpr uint8_t kIpv6Address = 4;

// The octet that ends SOCKS4 fields. The C library owns the plain name NULL.
inline constexpr uint8_t kNullOctet = 0;

// Every relay buffer has this size: the largest UDP payload over IPv4.
inline constexpr size_t kMaxLenOfDatagram = 65507;

// A SOCKS4 USERID or SOCKS4a HOSTNAME longer than this is refused, so a
// client cannot make the server buffer without bound. 255 is also the longest
// name the SOCKS5 address form can carry.
inline constexpr size_t kMaxLenOfNullField = 255;

// Named errors, each made once.
const base::Error& ErrDomainTooLong();     // "domain name out of max length"
const base::Error& ErrNegativeLength();    // "arg number should not be minus"
const base::Error& ErrEmptyPayload();      // "empty payload"
const base::Error& ErrServerClosed();      // "socks: Server closed"
const base::Error& ErrSocks4Disabled();    // "socks4 server has been disabled"
const base::Error& ErrSocks4NotIpv4();     // "socks4 server bind address type should be ipv4"
const base::Error& ErrNullFieldTooLong();  // a SOCKS4 field past kMaxLenOfNullField
// A dial refused by the server's own rules, not by the network: answered
// "connection not allowed by ruleset" (SOCKS5) or "rejected" (SOCKS4).
const base::Error& ErrNotAllowed();  // "socks: destination not allowed"

// Errors about one octet of the protocol, each a fresh error.
base::Error version_error(uint8_t ver);        // "error socks protocol version: 6"
base::Error method_error(uint8_t method);      // "don't support this method GSSAPI", "unknown mehotd 0x80"
base::Error command_error(uint8_t cmd);        // "don't support this command:BIND", "unknown command:0x4"
base::Error address_type_error(uint8_t atyp);  // "unknown address type:0x2"

// A step of a connection that failed: err() gives the value that travels,
// its cause still recognisable.
struct OpError {
    uint8_t ver = 0;
    std::string op;                        // "read", "write" or empty
    std::optional<base::NetAddr> address;  // the client, where the step has it at hand
    std::string step;
    base::Error cause;
    std::string error() const;
    base::Error err() const { return base::Error::wrap(error(), cause); }
};

using base::BufferPool;

using Octets = std::vector<uint8_t>;

// Growable scratch buffers; they always go back empty.
BufferPool<Octets>& buf_pool();
// Relay buffers of exactly kMaxLenOfDatagram octets.
BufferPool<Octets>& transport_pool();

// Bytes of a datagram, read the way a stream is read: a field that the data
// holds only part of is "unexpected EOF", one that starts at the end is "EOF".
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
    std::span<const uint8_t> rest() const { return data_.subspan(pos_); }
    // Exactly n octets, or EOF / unexpected EOF (and the reader moves to the end).
    base::Result<std::span<const uint8_t>> take(size_t n);

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// Exactly n octets; n < 0 is ErrNegativeLength, n == 0 reads nothing.
asio::awaitable<base::Result<Octets>> read_n_bytes(base::Stream& r, int64_t n);
base::Result<std::span<const uint8_t>> read_n_bytes(ByteReader& r, int64_t n);

// The octets before the next kNullOctet, which is consumed. The end of the
// data before a kNullOctet gives an empty field and no error; a field longer
// than kMaxLenOfNullField gives ErrNullFieldTooLong().
asio::awaitable<base::Result<Octets>> read_until_null(base::Stream& r);
base::Result<std::span<const uint8_t>> read_until_null(ByteReader& r);

// Sets once and stays set; many tasks may look without waiting.
class DoneSignal {
public:
    // True for the call that closed it.
    bool close();
    bool closed() const;

private:
    mutable std::mutex mu_;
    bool closed_ = false;
};

}  // namespace socks5
