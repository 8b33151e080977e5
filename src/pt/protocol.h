// The managed side of Tor's pluggable-transport interface, version 1, for a
// client transport: what the environment asks for and the lines that answer
// it on standard output. No process state is touched here; the caller hands
// in the environment and the two effects (the state directory, the upstream
// proxy) and prints the lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pt {

// The one transport we serve.
inline constexpr std::string_view kTransport = "obfs4";

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// True when the parent runs us as a managed transport: TOR_PT_MANAGED_TRANSPORT_VER
// is in the environment, whatever its value.
bool managed(const Getenv& getenv);

struct ClientHost {
    Getenv getenv;
    // Creates the state directory when it does not exist yet.
    std::function<base::Error(const std::string& dir)> make_state_dir;
    // Takes TOR_PT_PROXY's URL into use, or says why it cannot.
    std::function<base::Error(const std::string& url)> use_proxy;
};

struct ClientSetup {
    // To print, in this order, before the listener opens.
    std::vector<std::string> lines;
    // The lines end with an error message: exit with status 1 after them.
    bool failed = false;
    bool exit_on_stdin_close = false;
    std::string state_location;  // empty when not given
    // The names TOR_PT_CLIENT_TRANSPORTS asks for, each once, in its order.
    std::vector<std::string> transports;
    // One of them is ours (or "*"): a SOCKS listener is wanted.
    bool serves = false;
};

// The version, the environment's checks and the upstream proxy, in the order
// the parent expects the answers.
ClientSetup set_up_client(const ClientHost& host);

// One CMETHOD line (or CMETHOD-ERROR with why listening failed) per name in
// `transports` that is ours, CMETHOD-ERROR for every other name, then
// "CMETHODS DONE". `listening` is the SOCKS listener's address.
std::vector<std::string> method_lines(const std::vector<std::string>& transports,
                                      const base::Result<std::string>& listening);

enum class Severity { kError, kWarning, kNotice, kInfo, kDebug };

// LOG SEVERITY=... MESSAGE="..." with the message as a quoted string.
std::string log_line(Severity severity, std::string_view message);
// STATUS TRANSPORT=obfs4 ADDRESS=... CONNECT=Success, or CONNECT=Failed with
// ERRSTR="..." when `failure` is given.
std::string status_line(std::string_view address, const std::optional<std::string>& failure);

// A quoted string the way the parent's line parser reads one: backslash
// escapes for '"', '\' and the usual control characters, three octal digits
// for every other byte outside printable ASCII.
std::string quoted(std::string_view text);

}  // namespace pt
