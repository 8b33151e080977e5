// Forward mode's relay between an obfs4 stream and its target: both
// directions at once, and each side's end passed on as it happens. A clean
// end of one direction half-closes the other side (an obfs4 stream ends its
// half with its carrier's FIN), so a client that has sent everything still
// gets the answer, and a target that hangs up is seen by the client at once;
// a failure on either side closes both.
#pragma once

#include <asio/awaitable.hpp>

#include "base/stream.h"

namespace server {

// Returns once both directions have ended, with both streams closed.
asio::awaitable<void> relay_both_ways(base::StreamPtr a, base::StreamPtr b);

}  // namespace server
