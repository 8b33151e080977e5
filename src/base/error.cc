#include "base/error.h"

namespace base {

const Error& ErrEOF() { static const Error e = Error::New("EOF"); return e; }
const Error& ErrUnexpectedEOF() { static const Error e = Error::New("unexpected EOF"); return e; }
const Error& ErrClosedPipe() { static const Error e = Error::New("io: read/write on closed pipe"); return e; }
const Error& ErrTimeout() { static const Error e = Error::New("i/o timeout"); return e; }
const Error& ErrCanceled() { static const Error e = Error::New("context canceled"); return e; }
const Error& ErrDeadlineExceeded() { static const Error e = Error::New("context deadline exceeded"); return e; }

}  // namespace base
