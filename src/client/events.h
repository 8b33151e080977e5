// What the two clients share: their named errors and the optional receiver of
// their events.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace client {

// "already initialized": Start on a client that is already started.
const base::Error& ErrAlreadyRunning();
// "configuration error": hopping mode without endpoints.
const base::Error& ErrBadConfig();

// Receives a client's events instead of the process log. Called from many
// tasks at once.
class EventLogger {
public:
    virtual ~EventLogger() = default;
    virtual void Log(const std::string& state, const std::string& message) = 0;
    virtual void Error(const std::string& message) = 0;
};

// One event: to the sink when there is one (`state` null for a failure
// event), else to the process log, where the state never shows.
void emit_event(const std::shared_ptr<EventLogger>& sink, const char* state, const std::string& message);

}  // namespace client
