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

constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(std::span<const uint8_t> a) {
    return a.size() == 16 && std::equal(std::begin(mappedPrefix), std::end(mappedPrefix), a.begin());
}

// The 4-octet form of an IPv4 address, or an empty span when `a` is none.
std::span<const uint8_t> as4(std::span<const uint8_t> a) {
    if (a.size() == 4) return a;
    if (isMapped(a)) return a.subspan(12);
    return {};
}

std::string ipText(std::span<const uint8_t> a) {
    if (auto v4 = as4(a); !v4.empty()) return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    if (a.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(a.begin(), a.end(), b.begin());
        return asio::ip::address_v6(b).to_string();
    }
    // Not an IP address at all: show what it holds rather than guess.
    return "?" + base::hex(a.data(), a.size());
}

void putPort(Octets& out, uint16_t port) {
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xff));
}

}  // namespace

std::string Address::String() const {
    std::string host = ATYPE == DOMAINNAME ? std::string(Addr.begin(), Addr.end()) : ipText(Addr);
    return base::join_host_port(host, std::to_string(Port));
}

base::Error Address::appendBytes(Octets& out, uint8_t ver) const {
    if (ver == Version5) {
        out.push_back(ATYPE);
        switch (ATYPE) {
            case DOMAINNAME:
                if (Addr.size() > 255) return ErrDomainTooLong();
                out.push_back(static_cast<uint8_t>(Addr.size()));
                out.insert(out.end(), Addr.begin(), Addr.end());
                break;
            case IPV4_ADDRESS: {
                auto v4 = as4(Addr);
                if (v4.empty()) return base::Errorf("socks5 IPv4 address of {} octets", Addr.size());
                out.insert(out.end(), v4.begin(), v4.end());
                break;
            }
            case IPV6_ADDRESS:
                if (Addr.size() == 4) {
                    out.insert(out.end(), std::begin(mappedPrefix), std::end(mappedPrefix));
                } else if (Addr.size() != 16) {
                    return base::Errorf("socks5 IPv6 address of {} octets", Addr.size());
                }
                out.insert(out.end(), Addr.begin(), Addr.end());
                break;
            default:
                // No builder makes such an address; a reply with a type and
                // no address in it would only confuse the client.
                return base::Errorf("socks5 unsupported address type: {:#x}", ATYPE);
        }
        putPort(out, Port);
        return {};
    }
    if (ver == Version4) {
        putPort(out, Port);
        if (ATYPE == IPV4_ADDRESS) {
            auto v4 = as4(Addr);
            if (v4.empty()) return base::Errorf("socks4 IPv4 address of {} octets", Addr.size());
            out.insert(out.end(), v4.begin(), v4.end());
            out.push_back(NULL_OCTET);
            return {};
        }
        if (ATYPE == DOMAINNAME) {
            const uint8_t marker[] = {0, 0, 0, 1, NULL_OCTET};
            out.insert(out.end(), std::begin(marker), std::end(marker));
            out.insert(out.end(), Addr.begin(), Addr.end());
            out.push_back(NULL_OCTET);
            return {};
        }
        return base::Errorf("socks4 unsupported address type: {:#x}", ATYPE);
    }
    return {};
}

asio::awaitable<base::Result<asio::ip::udp::endpoint>> Address::UDPAddr() const {
    if (ATYPE != DOMAINNAME) {
        if (auto v4 = as4(Addr); !v4.empty()) {
            asio::ip::address_v4::bytes_type b;
            std::copy(v4.begin(), v4.end(), b.begin());
            co_return asio::ip::udp::endpoint(asio::ip::address_v4(b), Port);
        }
        if (Addr.size() == 16) {
            asio::ip::address_v6::bytes_type b;
            std::copy(Addr.begin(), Addr.end(), b.begin());
            co_return asio::ip::udp::endpoint(asio::ip::address_v6(b), Port);
        }
        co_return base::Errorf("address {}: not an IP address", String());
    }
    std::string host(Addr.begin(), Addr.end());
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    std::error_code ec;
    auto results = co_await resolver.async_resolve(host, std::to_string(Port), asio::ip::resolver_base::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Errorf("lookup {}: {}", host, base::error_text(ec));
    // Like the system's "udp" network: IPv4 first.
    for (const auto& r : results)
        if (r.endpoint().address().is_v4()) co_return r.endpoint();
    for (const auto& r : results) co_return r.endpoint();
    co_return base::Errorf("lookup {}: no such host", host);
}

AddressPtr defaultReplyAddress() {
    static const AddressPtr a = std::make_shared<const Address>(Address{{0, 0, 0, 0}, IPV4_ADDRESS, 0});
    return a;
}

base::Result<AddressPtr> ParseAddress(std::string_view text) {
    std::string host, port;
    if (!base::split_host_port(text, host, port)) {
        std::string_view why = "missing port in address";
        if (!text.empty() && text.front() == '[' && text.find(']') == std::string_view::npos)
            why = "missing ']' in address";
        else if (text.find(':') != text.rfind(':') && text.front() != '[')
            why = "too many colons in address";
        return base::Errorf("address {}: {}", text, why);
    }
    auto a = std::make_shared<Address>();
    std::error_code ec;
    // A zone (%eth0) makes the text a name here, as it is no plain IP literal.
    auto ip = host.find('%') == std::string::npos ? asio::ip::make_address(host, ec)
                                                  : (ec = asio::error::invalid_argument, asio::ip::address());
    if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (!ec && ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        a->ATYPE = IPV4_ADDRESS;
        a->Addr.assign(b.begin(), b.end());
    } else if (!ec) {
        auto b = ip.to_v6().to_bytes();
        a->ATYPE = IPV6_ADDRESS;
        a->Addr.assign(b.begin(), b.end());
    } else {
        a->ATYPE = DOMAINNAME;
        a->Addr.assign(host.begin(), host.end());
    }
    // A signed decimal number of any size; only its low 16 bits are kept.
    size_t i = 0;
    bool neg = false;
    if (!port.empty() && (port[0] == '+' || port[0] == '-')) {
        neg = port[0] == '-';
        i = 1;
    }
    if (i == port.size()) return base::Errorf("parsing port {}: invalid syntax", base::quote(port));
    uint64_t v = 0;
    for (; i < port.size(); i++) {
        char c = port[i];
        if (c < '0' || c > '9') return base::Errorf("parsing port {}: invalid syntax", base::quote(port));
        uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
        auto digit = static_cast<uint64_t>(c - '0');
        if (v > (limit - digit) / 10) return base::Errorf("parsing port {}: value out of range", base::quote(port));
        v = v * 10 + digit;
    }
    if (neg) v = ~v + 1;
    a->Port = static_cast<uint16_t>(v & 0xffff);
    return AddressPtr(std::move(a));
}

AddressReader::AddressReader(uint8_t ver) {
    if (ver == Version5) ask(Step::Atype, Want::Bytes, 1);
    else if (ver == Version4) ask(Step::Port4, Want::Bytes, 2);
    else fail(UNASSIGNED, version_error(ver));
}

void AddressReader::ask(Step s, Want w, size_t n) {
    step_ = s;
    want_ = w;
    count_ = n;
}

void AddressReader::fail(uint8_t rep, base::Error err) {
    ask(Step::Done, Want::Done);
    result_ = AddressResult{nullptr, rep, std::move(err)};
}

void AddressReader::feed(const base::Result<std::span<const uint8_t>>& field) {
    auto readFail = [&](uint8_t ver, uint8_t rep, const char* step) {
        fail(rep, OpError{ver, "read", std::nullopt, step, field.error()}.err());
    };
    auto port = [&] { return static_cast<uint16_t>(field.value()[0] << 8 | field.value()[1]); };
    switch (step_) {
        case Step::Atype:
            if (!field.ok()) return readFail(5, GENERAL_SOCKS_SERVER_FAILURE, "dest address type");
            addr_->ATYPE = field.value()[0];
            if (addr_->ATYPE == IPV4_ADDRESS) return ask(Step::Addr5, Want::Bytes, 4);
            if (addr_->ATYPE == IPV6_ADDRESS) return ask(Step::Addr5, Want::Bytes, 16);
            if (addr_->ATYPE == DOMAINNAME) return ask(Step::NameLen, Want::Bytes, 1);
            return fail(ADDRESS_TYPE_NOT_SUPPORTED,
                        OpError{5, "", std::nullopt, "\"dest address\"", address_type_error(addr_->ATYPE)}.err());
        case Step::NameLen:
            if (!field.ok()) return readFail(5, GENERAL_SOCKS_SERVER_FAILURE, "\"dest domain name length\"");
            return ask(Step::Addr5, Want::Bytes, field.value()[0]);
        case Step::Addr5:
            if (!field.ok()) return fail(GENERAL_SOCKS_SERVER_FAILURE, field.error());
            addr_->Addr.assign(field.value().begin(), field.value().end());
            return ask(Step::Port5, Want::Bytes, 2);
        case Step::Port5:
            if (!field.ok()) return readFail(5, GENERAL_SOCKS_SERVER_FAILURE, "client dest port");
            addr_->Port = port();
            ask(Step::Done, Want::Done);
            result_ = AddressResult{std::move(addr_), SUCCESSED, {}};
            return;
        case Step::Port4:
            if (!field.ok()) return readFail(4, Rejected, "client dest port");
            addr_->Port = port();
            return ask(Step::Ip4, Want::Bytes, 4);
        case Step::Ip4:
            if (!field.ok()) return readFail(4, Rejected, "\"process request dest ip\"");
            addr_->ATYPE = IPV4_ADDRESS;
            addr_->Addr.assign(field.value().begin(), field.value().end());
            return ask(Step::UserId, Want::UntilNull);
        case Step::UserId: {
            if (!field.ok()) return readFail(4, Rejected, "\"process request useless header \"");
            const auto& ip = addr_->Addr;
            // 0.0.0.x with x not 0 announces a SOCKS4a host name after the user id.
            if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) return ask(Step::Host4a, Want::UntilNull);
            ask(Step::Done, Want::Done);
            result_ = AddressResult{std::move(addr_), Granted, {}};
            return;
        }
        case Step::Host4a:
            if (!field.ok()) return readFail(4, Rejected, "\"process socks4a extension request\"");
            addr_->ATYPE = DOMAINNAME;
            addr_->Addr.assign(field.value().begin(), field.value().end());
            ask(Step::Done, Want::Done);
            result_ = AddressResult{std::move(addr_), Granted, {}};
            return;
        case Step::Done:
            return;
    }
}

asio::awaitable<AddressResult> readAddress(base::Stream& r, uint8_t ver) {
    AddressReader ar(ver);
    while (ar.want() != AddressReader::Want::Done) {
        base::Result<Octets> got;
        if (ar.want() == AddressReader::Want::Bytes) got = co_await ReadNBytes(r, static_cast<int64_t>(ar.count()));
        else got = co_await ReadUntilNULL(r);
        if (got.ok()) ar.feed(std::span<const uint8_t>(got.value()));
        else ar.feed(got.error());
    }
    co_return std::move(ar.result());
}

AddressResult readAddress(ByteReader& r, uint8_t ver) {
    AddressReader ar(ver);
    while (ar.want() != AddressReader::Want::Done) {
        ar.feed(ar.want() == AddressReader::Want::Bytes ? ReadNBytes(r, static_cast<int64_t>(ar.count()))
                                                        : ReadUntilNULL(r));
    }
    return std::move(ar.result());
}

}  // namespace socks5
