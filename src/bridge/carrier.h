// The dial function that carries obfs4 streams over KCP instead of TCP. Each
// owner passes how it announces a dial ("Dialing kcp://..." in its own log).
#pragma once

#include <functional>
#include <string>

#include "bridge/dialer.h"

namespace bridge {

bridge::DialFunc kcp_dial_hook(std::function<void(const std::string& address)> announce);

}  // namespace bridge
