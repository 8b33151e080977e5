// What the two clients share: their named errors and the optional receiver of
// their events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

// "already initialized": Start on a client that is already started.
const base::Error& ErrAlreadyRunning();
// "configuration error": hopping mode without endpoints.
const base::Error& ErrBadConfig();

// Where a client is in its run; every event but a failure carries it.
enum class ClientState { kStopped, kStarting, kRunning };

// "STOPPED", "STARTING" or "RUNNING": what an EventLogger is given.
const char* state_text(ClientState state);

// Receives a client's events instead of the process log. Called from many
// tasks at once.
class EventLogger {
public:
    virtual ~EventLogger() = default;
    virtual void log(const std::string& state, const std::string& message) = 0;
    virtual void error(const std::string& message) = 0;
};

// One event: to the sink when there is one (no state for a failure event),
// else to the process log, where the state never shows.
void emit_event(const std::shared_ptr<EventLogger>& sink, std::optional<ClientState> state, const std::string& message);

// An event a peer can cause once per packet: folded by `kind` in the process
// log (base::log_folded). A sink receives every one; it decides for itself
// what to keep.
void emit_folded_event(const std::shared_ptr<EventLogger>& sink, std::optional<ClientState> state,
                       std::string_view kind, const std::string& message);

}  // namespace client
