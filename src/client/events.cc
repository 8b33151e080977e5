/*
 * Keeps the clients' named errors as function-local statics and routes each event to the sink or,
 * when that pointer is null, the process log.
 */
#include "client/events.h"

#include "base/log.h"

namespace client {

const base::Error& ErrAlreadyRunning() {
    // Bound on the first call, so later calls return the same object.
    static const base::Error& e = base::named_error(base::Error::make("already initialized"));
    return e;
}
const base::Error& ErrBadConfig() {
    static const base::Error& e = base::named_error(base::Error::make("configuration error"));
    return e;
}

const char* state_text(ClientState state) {
    switch (state) {
        case ClientState::kStopped: return "STOPPED";
        case ClientState::kStarting: return "STARTING";
        case ClientState::kRunning: return "RUNNING";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // about an unhandled new state.
    return "";
}

void emit_event(const std::shared_ptr<EventLogger>& sink, std::optional<ClientState> state,
                const std::string& message) {
    if (!sink) base::log_line(message);
    else if (state) sink->log(state_text(*state), message);
    else sink->error(message);
}

void emit_folded_event(const std::shared_ptr<EventLogger>& sink, std::optional<ClientState> state,
                       std::string_view kind, const std::string& message) {
    // With a sink, kind goes unused and an empty state still selects error().
    if (!sink) base::log_folded(kind, message);
    else emit_event(sink, state, message);
}

}  // namespace client
