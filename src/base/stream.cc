#include "base/stream.h"

#include "base/text.h"

namespace base {

std::string NetAddr::String() const {
    return endpoint_text(ip, port);
}

asio::awaitable<Error> read_full(Stream& s, std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        auto r = co_await s.read(buf.subspan(got));
        if (!r.ok()) {
            if (Is(r.error(), ErrEOF()) && got > 0) co_return ErrUnexpectedEOF();
            co_return r.error();
        }
        got += r.value();
    }
    co_return Error();
}

}  // namespace base
