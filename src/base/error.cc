#include "base/error.h"

namespace base {

// Never destroyed: the I/O thread runs on while the process exits, and a
// stream that returns one of these then must not copy a destroyed value.
const Error& ErrEOF() { static const Error& e = *new Error(Error::New("EOF")); return e; }
const Error& ErrUnexpectedEOF() { static const Error& e = *new Error(Error::New("unexpected EOF")); return e; }
const Error& ErrClosedPipe() { static const Error& e = *new Error(Error::New("io: read/write on closed pipe")); return e; }
const Error& ErrTimeout() { static const Error& e = *new Error(Error::New("i/o timeout")); return e; }
const Error& ErrCanceled() { static const Error& e = *new Error(Error::New("context canceled")); return e; }
const Error& ErrDeadlineExceeded() { static const Error& e = *new Error(Error::New("context deadline exceeded")); return e; }

}  // namespace base
