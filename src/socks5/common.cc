/*
 * Makes the SOCKS package's error values, lends out its scratch and relay buffers, and cuts
 * protocol fields off a live stream or a datagram already in memory. Each field reader has two
 * forms with the same length rules: the stream form suspends and returns octets it owns, while the
 * ByteReader form moves a cursor and returns a view into the caller's data, which must outlive it.
 * Errors with a fixed text are shared objects; those quoting an octet are built per call.
 */
#include "socks5/common.h"

#include <fmt/format.h>

namespace socks5 {

// The local static is set up on the first call, once even if threads race, and being a reference
// it has no destructor to run at exit.
const base::Error& ErrDomainTooLong() {
    static const base::Error& e = base::named_error(base::Error::make("domain name out of max length"));
    return e;
}
const base::Error& ErrNegativeLength() {
    static const base::Error& e = base::named_error(base::Error::make("arg number should not be minus"));
    return e;
}
const base::Error& ErrEmptyPayload() {
    static const base::Error& e = base::named_error(base::Error::make("empty payload"));
    return e;
}
const base::Error& ErrServerClosed() {
    static const base::Error& e = base::named_error(base::Error::make("socks: Server closed"));
    return e;
}
const base::Error& ErrSocks4Disabled() {
    static const base::Error& e = base::named_error(base::Error::make("socks4 server has been disabled"));
    return e;
}
const base::Error& ErrNotAllowed() {
    static const base::Error& e = base::named_error(base::Error::make("socks: destination not allowed"));
    return e;
}
const base::Error& ErrSocks4NotIpv4() {
    static const base::Error& e = base::named_error(
        base::Error::make("socks4 server bind address type should be ipv4"));
    return e;
}
const base::Error& ErrNullFieldTooLong() {
    static const base::Error& e = base::named_error(
        base::errorf("socks4 field longer than {} octets without its terminating NULL", kMaxLenOfNullField));
    return e;
}

namespace {

const std::map<uint8_t, std::string>& method_names() {
    // Never destroyed, like the named errors: connection tasks may outlive main.
    static const auto* const kM = new std::map<uint8_t, std::string>{
        {kNoAuthenticationRequired, "NO_AUTHENTICATION_REQUIRED"},
        {kGssapi, "GSSAPI"},
        {kUsernamePassword, "USERNAME_PASSWORD"},
        {kIanaAssigned, "IANA_ASSIGNED"},
        {kNoAcceptableMethods, "NO_ACCEPTABLE_METHODS"},
    };
    return *kM;
}

// Holds request commands 1 to 3 beside SOCKS4 reply codes 90 and 91, which cannot collide as keys;
// so command_error(90) says "don't support this command:Granted".
const std::map<uint8_t, std::string>& command_names() {
    static const auto* const kM = new std::map<uint8_t, std::string>{
        {kConnect, "CONNECT"}, {kBind, "BIND"},         {kUdpAssociate, "UDP_ASSOCIATE"},
        {kGranted, "Granted"}, {kRejected, "Rejected"},
    };
    return *kM;
}

}  // namespace

base::Error version_error(uint8_t ver) { return base::errorf("error socks protocol version: {}", ver); }

base::Error method_error(uint8_t method) {
    auto it = method_names().find(method);
    if (it != method_names().end()) return base::errorf("don't support this method {}", it->second);
    return base::errorf("unknown mehotd {:#x}", method);
}

base::Error command_error(uint8_t cmd) {
    auto it = command_names().find(cmd);
    if (it != command_names().end()) return base::errorf("don't support this command:{}", it->second);
    return base::errorf("unknown command:{:#x}", cmd);
}

base::Error address_type_error(uint8_t atyp) { return base::errorf("unknown address type:{:#x}", atyp); }

std::string OpError::error() const {
    // The address keeps its place (and its space) even when there is none.
    return fmt::format("socks{} {} {} {}:{}", ver, op, address ? address->text() : std::string(), step, cause.text());
}

BufferPool<Octets>& buf_pool() {
    // Never destroyed: leases in tasks that outlive static destruction still give back safely.
    static auto* p = new BufferPool<Octets>([] { return std::make_unique<Octets>(); }, [](Octets& b) { b.clear(); },
                                            64);
    return *p;
}

BufferPool<Octets>& transport_pool() {
    // 256 idle relay buffers are 16 MiB: enough for a burst of connections to
    // find theirs waiting, without holding a whole peak's worth forever.
    static auto* p = new BufferPool<Octets>([] { return std::make_unique<Octets>(kMaxLenOfDatagram); },
                                            [](Octets& b) { b.resize(kMaxLenOfDatagram); }, 256);
    return *p;
}

// Zero is tested before the end, so an empty field at the end of the data succeeds. With 10 octets
// and the cursor at 8, take(4) moves it to 10 and gives unexpected EOF; a following take(1) gives
// EOF.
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

asio::awaitable<base::Result<Octets>> read_n_bytes(base::Stream& r, int64_t n) {
    // Tested before the cast, which would turn -1 into an enormous size to allocate.
    if (n < 0) co_return ErrNegativeLength();
    Octets out(static_cast<size_t>(n));
    if (n == 0) co_return out;
    if (auto err = co_await base::read_full(r, out)) co_return err;
    co_return out;
}

base::Result<std::span<const uint8_t>> read_n_bytes(ByteReader& r, int64_t n) {
    if (n < 0) return ErrNegativeLength();
    return r.take(static_cast<size_t>(n));
}

asio::awaitable<base::Result<Octets>> read_until_null(base::Stream& r) {
    Octets out;
    uint8_t b = 0;
    for (;;) {
        // One octet per read: what follows the NULL belongs to the next field.
        auto got = co_await r.read(std::span<uint8_t>(&b, 1));
        if (!got.ok()) {
            // An end of stream drops what was collected: "ab" and then EOF gives an empty field,
            // not "ab".
            if (base::is(got.error(), base::ErrEOF())) co_return Octets{};
            co_return got.error();
        }
        if (b == kNullOctet) co_return out;
        // Checked after the NULL test, so 255 octets and their NULL pass while a 256th octet is
        // refused.
        if (out.size() == kMaxLenOfNullField) co_return ErrNullFieldTooLong();
        out.push_back(b);
    }
}

// Scans first and moves the cursor only once the outcome is known: past the NULL when there is
// one, to the end when there is none. A field that is too long leaves it where it was, whereas the
// stream form has by then consumed 256 octets.
base::Result<std::span<const uint8_t>> read_until_null(ByteReader& r) {
    auto rest = r.rest();
    for (size_t i = 0; i < rest.size(); i++) {
        if (rest[i] == kNullOctet) {
            (void)r.take(i + 1);
            return rest.first(i);
        }
        if (i == kMaxLenOfNullField) return ErrNullFieldTooLong();
    }
    (void)r.take(rest.size());
    return std::span<const uint8_t>();
}

// Test and set share one lock, so of several simultaneous callers only one gets true.
bool DoneSignal::close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    return true;
}

// True is final; false may be out of date as soon as the lock is released.
bool DoneSignal::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

}  // namespace socks5
