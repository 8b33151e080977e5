#include "client/events.h"

#include "base/log.h"

namespace client {

const base::Error& ErrAlreadyRunning() {
    static const base::Error& e = base::named_error(base::Error::New("already initialized"));
    return e;
}
const base::Error& ErrBadConfig() {
    static const base::Error& e = base::named_error(base::Error::New("configuration error"));
    return e;
}

void emit_event(const std::shared_ptr<EventLogger>& sink, const char* state, const std::string& message) {
    if (!sink) base::log_line(message);
    else if (state) sink->Log(state, message);
    else sink->Error(message);
}

}  // namespace client
