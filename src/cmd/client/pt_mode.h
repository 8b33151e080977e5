// The program as Tor's managed client transport: entered when the parent's
// environment asks for it (pt::managed), with standard output given over to
// the pluggable-transport protocol.
#pragma once

#include "bridge/carrier.h"

namespace cmd {

// Answers the environment, serves SOCKS with per-connection bridges until
// SIGINT or SIGTERM (or the end of standard input, when the parent asked for
// that), and returns the exit status: 0 after a requested end, 1 after an
// error line.
int run_managed(bridge::Carrier carrier);

}  // namespace cmd
