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

inline constexpr uint8_t Version4 = 4;
inline constexpr uint8_t Version5 = 5;

// Methods (RFC 1928, section 3).
inline constexpr uint8_t NO_AUTHENTICATION_REQUIRED = 0;
inline constexpr uint8_t GSSAPI = 1;
inline constexpr uint8_t USERNAME_PASSWORD = 2;
inline constexpr uint8_t IANA_ASSIGNED = 3;
inline constexpr uint8_t NO_ACCEPTABLE_METHODS = 255;

// Commands.
inline constexpr uint8_t CONNECT = 1;
inline constexpr uint8_t BIND = 2;
inline constexpr uint8_t UDP_ASSOCIATE = 3;

// The SOCKS5 reply codes this server sends; UNASSIGNED answers a request of
// an unknown version.
inline constexpr uint8_t SUCCESSED = 0;
inline constexpr uint8_t GENERAL_SOCKS_SERVER_FAILURE = 1;
inline constexpr uint8_t HOST_UNREACHABLE = 4;
inline constexpr uint8_t COMMAND_NOT_SUPPORTED = 7;
inline constexpr uint8_t ADDRESS_TYPE_NOT_SUPPORTED = 8;
inline constexpr uint8_t UNASSIGNED = 9;

// SOCKS4 reply codes.
inline constexpr uint8_t Granted = 90;
inline constexpr uint8_t Rejected = 91;

// Address types.
inline constexpr uint8_t IPV4_ADDRESS = 1;
inline constexpr uint8_t DOMAINNAME = 3;
inline constexpr uint8_t IPV6_ADDRESS = 4;

// The octet that ends SOCKS4 fields. The C library owns the plain name NULL.
inline constexpr uint8_t NULL_OCTET = 0;

// Every relay buffer has this size: the largest UDP payload over IPv4.
inline constexpr size_t maxLenOfDatagram = 65507;

// A SOCKS4 USERID or SOCKS4a HOSTNAME longer than this is refused, so a
// client cannot make the server buffer without bound. 255 is also the longest
// name the SOCKS5 address form can carry.
inline constexpr size_t maxLenOfNullField = 255;

// Named errors, each made once.
const base::Error& ErrDomainTooLong();         // "domain name out of max length"
const base::Error& ErrNegativeLength();        // "arg number should not be minus"
const base::Error& ErrEmptyPayload();          // "empty payload"
const base::Error& ErrServerClosed();          // "socks: Server closed"
const base::Error& ErrSocks4Disabled();        // "socks4 server has been disabled"
const base::Error& ErrSocks4NotIpv4();         // "socks4 server bind address type should be ipv4"
const base::Error& ErrNullFieldTooLong();      // a SOCKS4 field past maxLenOfNullField

// Errors about one octet of the protocol, each a fresh error.
base::Error version_error(uint8_t ver);        // "error socks protocol version: 6"
base::Error method_error(uint8_t method);      // "don't support this method GSSAPI", "unknown mehotd 0x80"
base::Error command_error(uint8_t cmd);        // "don't support this command:BIND", "unknown command:0x4"
base::Error address_type_error(uint8_t atyp);  // "unknown address type:0x2"

// A step of a connection that failed: err() gives the value that travels,
// its cause still recognisable.
struct OpError {
    uint8_t VER = 0;
    std::string Op;                    // "read", "write" or empty
    std::optional<base::NetAddr> Addr;  // the client, where the step has it at hand
    std::string Step;
    base::Error Err;
    std::string Error() const;
    base::Error err() const { return base::Error::Wrap(Error(), Err); }
};

using base::BufferPool;

using Octets = std::vector<uint8_t>;

// Growable scratch buffers; they always go back empty.
BufferPool<Octets>& bufPool();
// Relay buffers of exactly maxLenOfDatagram octets.
BufferPool<Octets>& transportPool();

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
asio::awaitable<base::Result<Octets>> ReadNBytes(base::Stream& r, int64_t n);
base::Result<std::span<const uint8_t>> ReadNBytes(ByteReader& r, int64_t n);

// The octets before the next NULL_OCTET, which is consumed. The end of the
// data before a NULL_OCTET gives an empty field and no error; a field longer
// than maxLenOfNullField gives ErrNullFieldTooLong().
asio::awaitable<base::Result<Octets>> ReadUntilNULL(base::Stream& r);
base::Result<std::span<const uint8_t>> ReadUntilNULL(ByteReader& r);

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
