/*
 * Converts SOCKS addresses between their wire form, text and UDP endpoints. Address writes itself
 * in SOCKS5 or SOCKS4 layout and resolves to an endpoint, and parse_address() builds one from
 * host:port text. Reading from the wire is split in two: AddressReader is a state machine that
 * does no I/O and states what it wants next, and the two read_address() functions, one a coroutine
 * and one synchronous, fetch that field and feed it back until the reader is done. Thus both share
 * the same parsing rules and reply codes.
 */
#include "socks5/address.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/tcp.h"
#include "base/text.h"

namespace socks5 {

namespace {

// The first 12 octets of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 address is the
// last 4.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The size test must come first, as std::equal reads 12 octets from the span without checking its
// end.
bool is_mapped(std::span<const uint8_t> a) {
    return a.size() == 16 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.begin());
}

// The 4-octet form of an IPv4 address, or an empty span when `a` is none.
std::span<const uint8_t> as4(std::span<const uint8_t> a) {
    if (a.size() == 4) return a;
    if (is_mapped(a)) return a.subspan(12);
    return {};
}

std::string ip_text(std::span<const uint8_t> a) {
    if (auto v4 = as4(a); !v4.empty()) return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    if (a.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(a.begin(), a.end(), b.begin());
        return asio::ip::address_v6(b).to_string();
    }
    // Not an IP address at all: show what it holds rather than guess.
    return "?" + base::hex(a.data(), a.size());
}

// Network byte order: 8080 is 0x1f90 and goes out as 0x1f, 0x90.
void put_port(Octets& out, uint16_t port) {
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xff));
}

}  // namespace

std::string Address::text() const {
    std::string host = atype == kDomainname ? std::string(address.begin(), address.end()) : ip_text(address);
    return base::join_host_port(host, std::to_string(port));
}

base::Error Address::append_bytes(Octets& out, uint8_t ver) const {
    if (ver == kVersion5) {
        out.push_back(atype);
        switch (atype) {
            case kDomainname:
                // The length travels in a single octet, so a longer name cannot be expressed.
                if (address.size() > 255) return ErrDomainTooLong();
                out.push_back(static_cast<uint8_t>(address.size()));
                out.insert(out.end(), address.begin(), address.end());
                break;
            case kIpv4Address: {
                // Accepts 4 octets as well as the 16 of a mapped address, and writes 4 in both
                // cases.
                auto v4 = as4(address);
                if (v4.empty()) return base::errorf("socks5 IPv4 address of {} octets", address.size());
                out.insert(out.end(), v4.begin(), v4.end());
                break;
            }
            case kIpv6Address:
                // The IPv6 type promises the reader 16 octets, so a 4-octet address is widened
                // with the 12-octet mapped prefix.
                if (address.size() == 4) {
                    out.insert(out.end(), std::begin(kMappedPrefix), std::end(kMappedPrefix));
                } else if (address.size() != 16) {
                    return base::errorf("socks5 IPv6 address of {} octets", address.size());
                }
                out.insert(out.end(), address.begin(), address.end());
                break;
            default:
                // No builder makes such an address; a reply with a type and
                // no address in it would only confuse the client.
                return base::errorf("socks5 unsupported address type: {:#x}", atype);
        }
        put_port(out, port);
        return {};
    }
    if (ver == kVersion4) {
        put_port(out, port);
        if (atype == kIpv4Address) {
            auto v4 = as4(address);
            if (v4.empty()) return base::errorf("socks4 IPv4 address of {} octets", address.size());
            out.insert(out.end(), v4.begin(), v4.end());
            // Ends an empty user id.
            out.push_back(kNullOctet);
            return {};
        }
        if (atype == kDomainname) {
            const uint8_t marker[] = {0, 0, 0, 1, kNullOctet};
            out.insert(out.end(), std::begin(marker), std::end(marker));
            out.insert(out.end(), address.begin(), address.end());
            out.push_back(kNullOctet);
            return {};
        }
        return base::errorf("socks4 unsupported address type: {:#x}", atype);
    }
    return {};
}

// An IP address is returned without a lookup, and its length rather than atype decides between
// IPv4 and IPv6, with a mapped address becoming an IPv4 endpoint. Only a domain name suspends on
// the resolver.
asio::awaitable<base::Result<asio::ip::udp::endpoint>> Address::udp_addr() const {
    if (atype != kDomainname) {
        if (auto v4 = as4(address); !v4.empty()) {
            asio::ip::address_v4::bytes_type b;
            std::copy(v4.begin(), v4.end(), b.begin());
            co_return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
        }
        if (address.size() == 16) {
            asio::ip::address_v6::bytes_type b;
            std::copy(address.begin(), address.end(), b.begin());
            co_return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
        }
        co_return base::errorf("address {}: not an IP address", text());
    }
    std::string host(address.begin(), address.end());
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    std::error_code ec;
    // numeric_service makes the resolver take the port string as a number and not look it up as a
    // service name.
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::errorf("lookup {}: {}", host, base::error_text(ec));
    // Like the system's "udp" network: IPv4 first.
    for (const auto& r : results)
        if (r.endpoint().address().is_v4()) co_return r.endpoint();
    // Reached when there is no IPv4 result; returns the first entry, so the loop body runs at most
    // once. An empty result list falls through to the error below.
    for (const auto& r : results) co_return r.endpoint();
    co_return base::errorf("lookup {}: no such host", host);
}

AddressPtr default_reply_address() {
    // Never destroyed: a connection task that outlives main (a test's
    // process, which ends through the static destructors) may still reply.
    static const auto* const kA = new AddressPtr(
        std::make_shared<const Address>(Address{{0, 0, 0, 0}, kIpv4Address, 0}));
    return *kA;
}

base::Result<AddressPtr> parse_address(std::string_view text) {
    std::string host, port;
    if (!base::split_host_port(text, host, port)) {
        // Picks the message for a failed split: "example.org" lacks a port, "[::1" lacks its
        // bracket, and "::1" has too many colons because an IPv6 host must be bracketed.
        std::string_view why = "missing port in address";
        if (!text.empty() && text.front() == '[' && text.find(']') == std::string_view::npos)
            why = "missing ']' in address";
        else if (text.find(':') != text.rfind(':') && text.front() != '[') why = "too many colons in address";
        return base::errorf("address {}: {}", text, why);
    }
    auto a = std::make_shared<Address>();
    std::error_code ec;
    // A zone (%eth0) makes the text a name here, as it is no plain IP literal.
    auto ip = host.find('%') == std::string::npos ? asio::ip::make_address(host, ec)
                                                  : (ec = asio::error::invalid_argument, asio::ip::address());
    if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (!ec && ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        a->atype = kIpv4Address;
        a->address.assign(b.begin(), b.end());
    } else if (!ec) {
        auto b = ip.to_v6().to_bytes();
        a->atype = kIpv6Address;
        a->address.assign(b.begin(), b.end());
    } else {
        // Whatever is no IP literal is kept as a name, unresolved and without a check of its
        // characters or length.
        a->atype = kDomainname;
        a->address.assign(host.begin(), host.end());
    }
    // A signed decimal number of any size; only its low 16 bits are kept.
    size_t i = 0;
    bool neg = false;
    if (!port.empty() && (port[0] == '+' || port[0] == '-')) {
        neg = port[0] == '-';
        i = 1;
    }
    // Catches an empty port as well as a lone sign.
    if (i == port.size()) return base::errorf("parsing port {}: invalid syntax", base::quote(port));
    uint64_t v = 0;
    for (; i < port.size(); i++) {
        char c = port[i];
        if (c < '0' || c > '9') return base::errorf("parsing port {}: invalid syntax", base::quote(port));
        // The range of a signed 64-bit integer, whose negative side reaches one further than its
        // positive side.
        uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
        auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v cannot wrap. For a positive port, v = 922337203685477580
        // still takes the digit 7, which gives 2^63 - 1, but is refused with the digit 8.
        if (v > (limit - digit) / 10) return base::errorf("parsing port {}: value out of range", base::quote(port));
        v = v * 10 + digit;
    }
    // Two's complement negation in unsigned arithmetic. With the mask below, "-1" becomes port
    // 65535 and "65616" becomes port 80.
    if (neg) v = ~v + 1;
    a->port = static_cast<uint16_t>(v & 0xffff);
    return AddressPtr(std::move(a));
}

// Sets the first request. An unknown version goes straight to kDone with an error, so the
// read_address() loops read nothing from the peer.
AddressReader::AddressReader(uint8_t ver) {
    if (ver == kVersion5) ask(Step::kAtype, Want::kBytes, 1);
    else if (ver == kVersion4) ask(Step::kPort4, Want::kBytes, 2);
    else fail(kUnassigned, version_error(ver));
}

void AddressReader::ask(Step s, Want w, size_t n) {
    step_ = s;
    want_ = w;
    count_ = n;
}

// Final state: the result carries no address, only the reply code for the client and the error.
void AddressReader::fail(uint8_t rep, base::Error err) {
    ask(Step::kDone, Want::kDone);
    result_ = AddressResult{nullptr, rep, std::move(err), {}};
}

// Takes the field last asked for, or the error from reading it, and either asks for the next one
// or finishes. SOCKS5 goes type, name length for domains only, address, port; SOCKS4 goes port,
// address, user id and, for SOCKS4a, host name. A failed field always ends in kDone, so a driving
// loop stops after the first error. A successful field must hold the count of octets asked for,
// since the steps index into it unchecked.
void AddressReader::feed(const base::Result<std::span<const uint8_t>>& field) {
    auto read_fail = [&](uint8_t ver, uint8_t rep, const char* step) {
        fail(rep, OpError{ver, "read", std::nullopt, step, field.error()}.err());
    };
    // Big-endian, so 0x01 0xbb is port 443. Call it only after field.ok() has been checked.
    auto port = [&] { return static_cast<uint16_t>(field.value()[0] << 8 | field.value()[1]); };
    switch (step_) {
        case Step::kAtype:
            if (!field.ok()) return read_fail(5, kGeneralSocksServerFailure, "dest address type");
            addr_->atype = field.value()[0];
            if (addr_->atype == kIpv4Address) return ask(Step::kAddr5, Want::kBytes, 4);
            if (addr_->atype == kIpv6Address) return ask(Step::kAddr5, Want::kBytes, 16);
            if (addr_->atype == kDomainname) return ask(Step::kNameLen, Want::kBytes, 1);
            return fail(kAddressTypeNotSupported,
                        OpError{5, "", std::nullopt, "\"dest address\"", address_type_error(addr_->atype)}.err());
        case Step::kNameLen:
            if (!field.ok()) return read_fail(5, kGeneralSocksServerFailure, "\"dest domain name length\"");
            // The length octet becomes the count of the next request, which bounds a SOCKS5 name
            // at 255 octets.
            return ask(Step::kAddr5, Want::kBytes, field.value()[0]);
        case Step::kAddr5:
            if (!field.ok()) return fail(kGeneralSocksServerFailure, field.error());
            addr_->address.assign(field.value().begin(), field.value().end());
            return ask(Step::kPort5, Want::kBytes, 2);
        case Step::kPort5:
            if (!field.ok()) return read_fail(5, kGeneralSocksServerFailure, "client dest port");
            addr_->port = port();
            ask(Step::kDone, Want::kDone);
            // The address is moved out, so a reader serves for one address only; feeding it again
            // in kDone does nothing.
            result_ = AddressResult{std::move(addr_), kSuccessed, {}, {}};
            return;
        case Step::kPort4:
            if (!field.ok()) return read_fail(4, kRejected, "client dest port");
            addr_->port = port();
            return ask(Step::kIp4, Want::kBytes, 4);
        case Step::kIp4:
            if (!field.ok()) return read_fail(4, kRejected, "\"process request dest ip\"");
            addr_->atype = kIpv4Address;
            addr_->address.assign(field.value().begin(), field.value().end());
            return ask(Step::kUserId, Want::kUntilNull);
        case Step::kUserId: {
            if (!field.ok()) return read_fail(4, kRejected, "\"process request useless header \"");
            // Stored before the address is examined, because a SOCKS4a request needs one more
            // field before the user id can be handed over.
            user_id_.assign(field.value().begin(), field.value().end());
            const auto& ip = addr_->address;
            // 0.0.0.x with x not 0 announces a SOCKS4a host name after the user id.
            if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) return ask(Step::kHost4A, Want::kUntilNull);
            ask(Step::kDone, Want::kDone);
            result_ = AddressResult{std::move(addr_), kGranted, {}, std::move(user_id_)};
            return;
        }
        case Step::kHost4A:
            if (!field.ok()) return read_fail(4, kRejected, "\"process socks4a extension request\"");
            addr_->atype = kDomainname;
            // Replaces the 0.0.0.x marker with the name; the port read earlier stays.
            addr_->address.assign(field.value().begin(), field.value().end());
            ask(Step::kDone, Want::kDone);
            result_ = AddressResult{std::move(addr_), kGranted, {}, std::move(user_id_)};
            return;
        case Step::kDone: return;
    }
}

asio::awaitable<AddressResult> read_address(base::Stream& r, uint8_t ver) {
    AddressReader ar(ver);
    while (ar.want() != AddressReader::Want::kDone) {
        base::Result<Octets> got;
        if (ar.want() == AddressReader::Want::kBytes) got = co_await read_n_bytes(r, static_cast<int64_t>(ar.count()));
        else got = co_await read_until_null(r);
        // The span points into got, which lives only for this pass; feed() copies the octets it
        // keeps. Read errors are fed as well, since the reader chooses the reply code that fits
        // the step.
        if (got.ok()) ar.feed(std::span<const uint8_t>(got.value()));
        else ar.feed(got.error());
    }
    co_return std::move(ar.result());
}

// The same loop without suspension, for input behind a ByteReader.
AddressResult read_address(ByteReader& r, uint8_t ver) {
    AddressReader ar(ver);
    while (ar.want() != AddressReader::Want::kDone) {
        ar.feed(ar.want() == AddressReader::Want::kBytes ? read_n_bytes(r, static_cast<int64_t>(ar.count()))
                                                         : read_until_null(r));
    }
    return std::move(ar.result());
}

}  // namespace socks5
