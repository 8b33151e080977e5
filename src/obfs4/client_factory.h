// The obfs4 client transport as a dialer sees it: a factory made once, the
// arguments of one dial (from the bridge's identity, or parsed from
// pluggable-transport arguments), and a dial that runs the handshake over
// whatever connection the given dial function opens.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "obfs4/elligator/elligator.h"
#include "obfs4/ntor.h"
#include "obfs4/stream.h"

namespace obfs4 {

// Pluggable-transport arguments: key to a list of values.
using PtArgs = std::map<std::string, std::vector<std::string>>;

inline constexpr std::chrono::seconds kClientHandshakeTimeout{60};

// An "iat-mode" value: decimal 0, 1 or 2 (a leading '+' allowed);
// anything else is "invalid iat-mode '<text>'".
base::Result<IatMode> parse_iat_mode(const std::string& text);

// What one dial needs: the bridge's identity, the IAT mode and a session key
// pair of its own.
struct ClientArgs {
    NodeId node_id;
    Key32 public_key;
    IatMode iat_mode = IatMode::kNone;
    SessionKey session_key;
    // EXP(B,x) for session_key and public_key, when it was made ahead.
    std::optional<Key32> exp_bx;
};

class ClientFactory {
public:
    // No state directory and no options: a client keeps nothing between dials.
    static base::Result<std::shared_ptr<ClientFactory>> make();

    // The arguments of one dial to the bridge with this identity; an IAT
    // mode out of range is refused. Each call makes a fresh session key.
    base::Result<ClientArgs> make_args(const NodeId& node_id, const Key32& public_key, IatMode iat_mode) const;
    // The same from pluggable-transport arguments: "cert" wins over
    // "node-id"/"public-key"; "iat-mode" must be 0, 1 or 2.
    base::Result<ClientArgs> parse_args(const PtArgs& args) const;

    // Opens the connection with `dialfn` (its error comes back unchanged),
    // then runs the handshake under a 60-second deadline on that connection,
    // cleared afterwards. A failed handshake closes the connection.
    asio::awaitable<base::Result<base::StreamPtr>> dial(std::string network, std::string address,
                                                        const base::DialFunc& dialfn, ClientArgs args) const;
};

// The handshake over an open connection, for callers that have one already.
asio::awaitable<base::Result<base::StreamPtr>> client_handshake(base::StreamPtr conn, const ClientArgs& args);

}  // namespace obfs4
