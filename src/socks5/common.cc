#include "socks5/common.h"

#include <fmt/format.h>

namespace socks5 {

const base::Error& ErrDomainTooLong() {
    static const base::Error& e = base::named_error(base::Error::New("domain name out of max length"));
    return e;
}
const base::Error& ErrNegativeLength() {
    static const base::Error& e = base::named_error(base::Error::New("arg number should not be minus"));
    return e;
}
const base::Error& ErrEmptyPayload() {
    static const base::Error& e = base::named_error(base::Error::New("empty payload"));
    return e;
}
const base::Error& ErrServerClosed() {
    static const base::Error& e = base::named_error(base::Error::New("socks: Server closed"));
    return e;
}
const base::Error& ErrSocks4Disabled() {
    static const base::Error& e = base::named_error(base::Error::New("socks4 server has been disabled"));
    return e;
}
const base::Error& ErrSocks4NotIpv4() {
    static const base::Error& e = base::named_error(base::Error::New("socks4 server bind address type should be ipv4"));
    return e;
}
const base::Error& ErrNullFieldTooLong() {
    static const base::Error& e = base::named_error(base::Errorf("socks4 field longer than {} octets without its terminating NULL", maxLenOfNullField));
    return e;
}

namespace {

const std::map<uint8_t, std::string>& method_names() {
    static const std::map<uint8_t, std::string> m = {
        {NO_AUTHENTICATION_REQUIRED, "NO_AUTHENTICATION_REQUIRED"},
        {GSSAPI, "GSSAPI"},
        {USERNAME_PASSWORD, "USERNAME_PASSWORD"},
        {IANA_ASSIGNED, "IANA_ASSIGNED"},
        {NO_ACCEPTABLE_METHODS, "NO_ACCEPTABLE_METHODS"},
    };
    return m;
}

const std::map<uint8_t, std::string>& command_names() {
    static const std::map<uint8_t, std::string> m = {
        {CONNECT, "CONNECT"}, {BIND, "BIND"},         {UDP_ASSOCIATE, "UDP_ASSOCIATE"},
        {Granted, "Granted"}, {Rejected, "Rejected"},
    };
    return m;
}

}  // namespace

base::Error version_error(uint8_t ver) { return base::Errorf("error socks protocol version: {}", ver); }

base::Error method_error(uint8_t method) {
    auto it = method_names().find(method);
    if (it != method_names().end()) return base::Errorf("don't support this method {}", it->second);
    return base::Errorf("unknown mehotd {:#x}", method);
}

base::Error command_error(uint8_t cmd) {
    auto it = command_names().find(cmd);
    if (it != command_names().end()) return base::Errorf("don't support this command:{}", it->second);
    return base::Errorf("unknown command:{:#x}", cmd);
}

base::Error address_type_error(uint8_t atyp) { return base::Errorf("unknown address type:{:#x}", atyp); }

std::string OpError::Error() const {
    // The address keeps its place (and its space) even when there is none.
    return fmt::format("socks{} {} {} {}:{}", VER, Op, Addr ? Addr->String() : std::string(), Step, Err.text());
}

BufferPool<Octets>& bufPool() {
    // Never destroyed: leases in tasks that outlive static destruction still give back safely.
    static auto* p = new BufferPool<Octets>([] { return std::make_unique<Octets>(); }, [](Octets& b) { b.clear(); }, 64);
    return *p;
}

BufferPool<Octets>& transportPool() {
    // 256 idle relay buffers are 16 MiB: enough for a burst of connections to
    // find theirs waiting, without holding a whole peak's worth forever.
    static auto* p = new BufferPool<Octets>([] { return std::make_unique<Octets>(maxLenOfDatagram); },
                                           [](Octets& b) { b.resize(maxLenOfDatagram); }, 256);
    return *p;
}

base::Result<std::span<const uint8_t>> ByteReader::take(size_t n) {
    size_t left = data_.size() - pos_;
    if (n == 0) return std::span<const uint8_t>();
    if (left == 0) return base::ErrEOF();
    if (left < n) {
        pos_ = data_.size();
        return base::ErrUnexpectedEOF();
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

asio::awaitable<base::Result<Octets>> ReadNBytes(base::Stream& r, int64_t n) {
    if (n < 0) co_return ErrNegativeLength();
    Octets out(static_cast<size_t>(n));
    if (n == 0) co_return out;
    if (auto err = co_await base::read_full(r, out)) co_return err;
    co_return out;
}

base::Result<std::span<const uint8_t>> ReadNBytes(ByteReader& r, int64_t n) {
    if (n < 0) return ErrNegativeLength();
    return r.take(static_cast<size_t>(n));
}

asio::awaitable<base::Result<Octets>> ReadUntilNULL(base::Stream& r) {
    Octets out;
    uint8_t b = 0;
    for (;;) {
        // One octet per read: what follows the NULL belongs to the next field.
        auto got = co_await r.read(std::span<uint8_t>(&b, 1));
        if (!got.ok()) {
            if (base::Is(got.error(), base::ErrEOF())) co_return Octets{};
            co_return got.error();
        }
        if (b == NULL_OCTET) co_return out;
        if (out.size() == maxLenOfNullField) co_return ErrNullFieldTooLong();
        out.push_back(b);
    }
}

base::Result<std::span<const uint8_t>> ReadUntilNULL(ByteReader& r) {
    auto rest = r.rest();
    for (size_t i = 0; i < rest.size(); i++) {
        if (rest[i] == NULL_OCTET) {
            (void)r.take(i + 1);
            return rest.first(i);
        }
        if (i == maxLenOfNullField) return ErrNullFieldTooLong();
    }
    (void)r.take(rest.size());
    return std::span<const uint8_t>();
}

bool DoneSignal::close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    return true;
}

bool DoneSignal::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

}  // namespace socks5
