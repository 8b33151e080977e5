#include "client/events.h"

namespace client {

const base::Error& ErrAlreadyRunning() {
    static const base::Error e = base::Error::New("already initialized");
    return e;
}
const base::Error& ErrNotRunning() {
    static const base::Error e = base::Error::New("server not running");
    return e;
}
const base::Error& ErrBadConfig() {
    static const base::Error e = base::Error::New("configuration error");
    return e;
}

}  // namespace client
