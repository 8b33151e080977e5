/*
 * Makes the shared named errors, one per function, on its first call. Later calls return the same
 * object, so is() can match it by identity; a fresh Error::make with the same text would not
 * match.
 */
#include "base/error.h"

#include <cctype>

namespace base {

const Error& named_error(Error e) { return *new Error(std::move(e)); }

// "Connection refused" becomes "connection refused", while "EOF" is kept because its second letter
// is also a capital. The casts matter: passing a negative char to isupper or tolower is undefined
// behaviour.
std::string error_text(const std::error_code& ec) {
    std::string m = ec.message();
    // The system's messages start with a capital; the program's lines read on
    // after a colon. An acronym ("EOF") keeps its capitals.
    if (!m.empty() && std::isupper(static_cast<unsigned char>(m[0])) &&
        !(m.size() > 1 && std::isupper(static_cast<unsigned char>(m[1]))))
        m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
}

const Error& ErrEOF() {
    static const Error& e = named_error(Error::make("EOF"));
    return e;
}
const Error& ErrUnexpectedEOF() {
    static const Error& e = named_error(Error::make("unexpected EOF"));
    return e;
}
const Error& ErrClosedPipe() {
    static const Error& e = named_error(Error::make("io: read/write on closed pipe"));
    return e;
}
const Error& ErrTimeout() {
    static const Error& e = named_error(Error::make("i/o timeout"));
    return e;
}
const Error& ErrCanceled() {
    static const Error& e = named_error(Error::make("context canceled"));
    return e;
}
const Error& ErrDeadlineExceeded() {
    static const Error& e = named_error(Error::make("context deadline exceeded"));
    return e;
}

}  // namespace base
