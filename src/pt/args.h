// A connection's bridge arguments as Tor hands them over in the SOCKS
// handshake: "key=value" pairs joined by ';', with '\', '=' and ';' inside a
// key or value escaped by a backslash.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "obfs4/client_factory.h"

namespace pt {

// The pairs of `text`, each key with its values in the order given. Empty
// text, an empty pair, a pair without '=' or with an empty key, and a
// backslash with nothing after it are errors that name the fault.
base::Result<obfs4::PtArgs> parse_args(std::string_view text);

// The argument text of a SOCKS5 username/password exchange: the password
// continues the username, except that a password of a single NUL (what a
// parent sends when everything fitted into the username) adds nothing.
std::string socks5_args_text(std::string_view user, std::string_view password);

}  // namespace pt
