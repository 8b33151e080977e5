// Streams that can say "there is something to read" without being handed a
// buffer. A relay with many idle connections then holds a buffer only while
// data is actually flowing, instead of one per pending read.
#pragma once

#include <asio/awaitable.hpp>

#include <span>

#include "base/error.h"
#include "base/stream.h"

namespace base {

class Readable {
public:
    virtual ~Readable() = default;
    // Completes once a read would not wait: data, the end of the stream or an
    // error is there. Consumes nothing. The read deadline applies, as for read.
    virtual asio::awaitable<Error> wait_readable() = 0;
    // Reads what is there without waiting: 0 means nothing yet; otherwise as
    // read (at least one byte, or ErrEOF() or another error).
    virtual Result<size_t> try_read(std::span<uint8_t> buf) = 0;
};

// The stream's Readable side, or nullptr for a stream that can only be read
// into a buffer given up front.
inline Readable* readable_of(Stream& s) { return dynamic_cast<Readable*>(&s); }

}  // namespace base
