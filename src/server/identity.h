// The bridge's identity on disk: a state file in obfs4proxy's own format
// (obfs4_state.json: node-id, private-key, public-key, drbg-seed as
// lowercase hex, iat-mode as a number), so that an operator can move an
// existing bridge's identity to this server and back. It is made on the
// first start, readable by its owner alone from the moment it exists, and
// never written again: a file that cannot be read or parsed stops the
// server instead of being replaced, since replacing it would change the
// certificate every client holds.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "obfs4/server_handshake.h"
#include "obfs4/stream.h"

namespace server {

struct BridgeState {
    obfs4::ServerIdentity identity;
    obfs4::IatMode iat_mode = obfs4::IatMode::kNone;
};

// "state file is not an obfs4 state", wrapped with the field at fault.
const base::Error& ErrBadState();

// Parses the JSON object; keys it does not know are skipped. public-key, when
// present, must be the private key's.
base::Result<BridgeState> parse_state(std::string_view text);
std::string state_text(const BridgeState& state);

// What load_or_create_state found.
struct LoadedState {
    BridgeState state;
    bool created = false;  // a new identity was written to the path
};

// Reads the state at `path`, or makes a new one there when nothing is at
// that path yet. Errors name the path.
base::Result<LoadedState> load_or_create_state(const std::string& path);

// The bridge's certificate, as the client's -c takes it.
std::string cert_of(const obfs4::ServerIdentity& id);
// The bridge line's FINGERPRINT: the node ID in uppercase hex. A Tor bridge
// line carries the relay's identity fingerprint there; this bridge has no
// Tor identity, and the node ID is the one 20-byte name it has. obfs4
// clients never check it against anything.
std::string fingerprint_of(const obfs4::ServerIdentity& id);
// "Bridge obfs4 ADDRESS FINGERPRINT cert=CERT iat-mode=N"
std::string bridge_line(const BridgeState& state, const std::string& address);

}  // namespace server
