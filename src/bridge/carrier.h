// What obfs4 streams are carried over: TCP, or KCP sessions on UDP (-kcp).
// The choice is made once, on the command line, and turned here into the
// dial function a Dialer opens its carrier connections with.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/stream.h"

namespace bridge {

enum class Carrier { kTcp, kKcp };

// Each owner passes how it announces a dial ("Dialing kcp://..." in its own
// log); it is called with the address about to be dialed.
using DialAnnounce = std::function<void(const std::string& address)>;

// The dial function to install as a Dialer's carrier_dial. Empty for TCP:
// the dialer's own connect then runs, with its settings and the dial's
// context, and announces nothing.
base::DialFunc carrier_dial(Carrier carrier, DialAnnounce announce);

// Whether the carrier can go through an upstream proxy: no error for TCP,
// ErrProxyNeedsTcp() for KCP, so the owner can refuse the combination before
// anything is dialed (a PROXY-ERROR line, say).
base::Error upstream_proxy_fits(Carrier carrier);

}  // namespace bridge
