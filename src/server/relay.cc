#include "server/relay.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "socks5/common.h"

namespace server {
namespace {

// Copies until src ends (no error) or either side fails. A source that says
// when it is readable gets a pooled buffer only while its data flows, so an
// idle relay holds none.
asio::awaitable<base::Error> pump(base::Stream& src, base::Stream& dst) {
    const bool ready = src.reports_readable();
    for (;;) {
        if (ready) {
            if (auto err = co_await src.wait_readable()) co_return base::is(err, base::ErrEOF()) ? base::Error() : err;
        }
        auto buf = socks5::transport_pool().get();
        std::span<uint8_t> b(*buf);
        auto r = co_await src.read(b);
        while (r.ok() && r.value() > 0) {
            auto w = co_await dst.write(b.first(r.value()));
            if (!w.ok()) co_return w.error();
            // Two statements: g++ 12 mishandles a co_await inside ?:.
            if (ready) {
                r = src.try_read(b);
            } else {
                r = co_await src.read(b);
            }
        }
        if (!r.ok()) co_return base::is(r.error(), base::ErrEOF()) ? base::Error() : r.error();
    }
}

asio::awaitable<void> one_way(base::StreamPtr src, base::StreamPtr dst) {
    auto err = co_await pump(*src, *dst);
    if (!err && !dst->close_write()) co_return;
    // A side that failed, or one that cannot take a half-close: nothing more
    // can pass either way.
    src->close();
    dst->close();
}

}  // namespace

asio::awaitable<void> relay_both_ways(base::StreamPtr a, base::StreamPtr b) {
    using namespace asio::experimental::awaitable_operators;
    co_await (one_way(a, b) && one_way(b, a));
    a->close();
    b->close();
}

}  // namespace server
