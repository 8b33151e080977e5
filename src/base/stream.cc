/*
 * Gives streams their fallback behaviour for optional operations, and an exact-length read built
 * on the partial one. Apart from wait_hangup, which suspends until cancelled, the defaults fail at
 * once with one shared error, so callers can test for it and take another route.
 */
#include "base/stream.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include "base/text.h"

namespace base {

std::string NetAddr::text() const { return endpoint_text(ip, port); }

const Error& ErrNotSupported() {
    static const Error& e = named_error(Error::make("operation not supported"));
    return e;
}

asio::awaitable<Error> Stream::wait_readable() { co_return ErrNotSupported(); }
Result<size_t> Stream::try_read(std::span<uint8_t>) { return ErrNotSupported(); }
Error Stream::close_write() { return ErrNotSupported(); }
asio::awaitable<Error> Stream::wait_peer_gone() { co_return ErrNotSupported(); }

asio::awaitable<void> Stream::wait_hangup() {
    // Nothing to watch: the caller's other branch decides.
    asio::steady_timer forever(executor(), std::chrono::steady_clock::time_point::max());
    // Cancellation lands in ec instead of being thrown, so the wait simply returns.
    std::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Error> read_full(Stream& s, std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        auto r = co_await s.read(buf.subspan(got));
        if (!r.ok()) {
            // With 8 bytes wanted, an end after 3 is ErrUnexpectedEOF; other errors pass through
            // unchanged.
            if (is(r.error(), ErrEOF()) && got > 0) co_return ErrUnexpectedEOF();
            co_return r.error();
        }
        got += r.value();
    }
    co_return Error();
}

}  // namespace base
