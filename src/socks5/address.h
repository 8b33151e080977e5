// One endpoint as SOCKS carries it, its text and wire forms, and the reader
// that takes it off a request.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "socks5/common.h"

namespace socks5 {

struct Address {
    // kIpv4Address: 4 octets or their 16-octet IPv4-mapped form; kIpv6Address:
    // 16 octets; kDomainname: the name as received, no length, no terminator.
    Octets address;
    uint8_t atype = kIpv4Address;
    uint16_t port = 0;

    // host:port, the host in brackets when it holds a colon.
    std::string text() const;
    // Appends the wire form to `out`. ver 5: ATYP, address, port. ver 4: the
    // SOCKS4 request tail (port, address, empty USERID, and for a name
    // 0.0.0.1 and the name). Any other ver: nothing.
    base::Error append_bytes(Octets& out, uint8_t ver) const;
    // The endpoint for UDP; a name is looked up every time.
    asio::awaitable<base::Result<asio::ip::udp::endpoint>> udp_addr() const;
};

// Requests and replies share an Address, which never changes once built.
using AddressPtr = std::shared_ptr<const Address>;

// The IPv4 address 0.0.0.0 with port 0: what failure replies name.
AddressPtr default_reply_address();

// host:port text into an Address: IPv4 (a mapped IPv6 literal included),
// IPv6, or else a name. The port keeps its low 16 bits.
base::Result<AddressPtr> parse_address(std::string_view text);

// What read_address gives: an Address only on success, and the reply code the
// caller sends if it answers the client.
struct AddressResult {
    AddressPtr addr;
    uint8_t rep = 0;
    base::Error err;
    std::string user_id;  // a SOCKS4 request's USERID, without its NUL
};

// The address fields of a request, field by field, as a state machine with no
// input of its own; the two read_address forms below drive it.
class AddressReader {
public:
    enum class Want { kBytes, kUntilNull, kDone };
    explicit AddressReader(uint8_t ver);
    Want want() const { return want_; }
    size_t count() const { return count_; }  // for Want::Bytes
    // The field that was asked for, or the error of reading it.
    void feed(const base::Result<std::span<const uint8_t>>& field);
    AddressResult& result() { return result_; }

private:
    enum class Step { kAtype, kNameLen, kAddr5, kPort5, kPort4, kIp4, kUserId, kHost4A, kDone };
    void ask(Step s, Want w, size_t n = 0);
    void fail(uint8_t rep, base::Error err);

    Step step_ = Step::kDone;
    Want want_ = Want::kDone;
    size_t count_ = 0;
    std::shared_ptr<Address> addr_ = std::make_shared<Address>();
    std::string user_id_;
    AddressResult result_;
};

// Reads an address for the request version `ver` (4 or 5); another version
// reads nothing and gives kUnassigned with a version_error.
asio::awaitable<AddressResult> read_address(base::Stream& r, uint8_t ver);
AddressResult read_address(ByteReader& r, uint8_t ver);

}  // namespace socks5
