// The process's interrupt context: a child context that the first of the
// given signals cancels. Later arrivals are caught and absorbed, so a second
// Ctrl-C while the program winds down cannot kill it half way; every other
// signal keeps its default action.
#pragma once

#include <csignal>
#include <utility>
#include <vector>

#include "base/context.h"

namespace base {

// Catching starts before this returns. The catch stays for the life of the
// process unless `stop` is called: stop cancels the context and gives the
// signals their default actions back.
std::pair<ContextPtr, CancelFunc> notify_context(const ContextPtr& parent, const std::vector<int>& signals = {SIGINT});

}  // namespace base
