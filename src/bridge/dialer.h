// The dialer every obfs4 stream of the program is opened with: one per bridge
// certificate. It hands the bridge's address and a dial function to the obfs4
// client transport, which opens the carrier connection (TCP by default, KCP
// when the owner installs a DialFunc) and runs the handshake over it.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace obfs4 {
class ClientFactory;
}

namespace bridge {

// obfs4 inter-arrival-time mode.
enum IATMode : int {
    IATNone = 0,
    IATEnabled = 1,
    IATParanoid = 2,
};

// Opens the connection that carries an obfs4 stream. Empty means absent.
using DialFunc = std::function<asio::awaitable<base::Result<base::StreamPtr>>(std::string network, std::string address)>;

// Pluggable-transport arguments: key to a list of values.
using PTArgs = std::map<std::string, std::vector<std::string>>;

inline constexpr size_t nodeIDLength = 20;
inline constexpr size_t publicKeyLength = 32;
inline constexpr size_t certLength = nodeIDLength + publicKeyLength;

using NodeIDBytes = std::array<uint8_t, nodeIDLength>;
using PublicKeyBytes = std::array<uint8_t, publicKeyLength>;

// "cannot dial": the default TCP connect of Dial failed.
const base::Error& ErrCannotDial();

// The certificate's two halves.
struct obfs4Cert {
    NodeIDBytes nodeID;
    PublicKeyBytes publicKey;
};

// 70 characters of unpadded standard base64 holding node ID and public key.
std::string packCert(const NodeIDBytes& nodeID, const PublicKeyBytes& publicKey);
base::Result<obfs4Cert> unpackCert(std::string_view cert);

// How the default dial function connects. Left at its defaults the connect
// has no time limit of its own.
struct TCPDialer {
    std::optional<std::chrono::steady_clock::duration> Timeout;
};

class Dialer {
public:
    ::bridge::TCPDialer Dialer;
    NodeIDBytes NodeID{};
    PublicKeyBytes PublicKey{};
    ::bridge::IATMode IATMode = IATNone;
    // Install before the first dial; read, never written, by dials.
    ::bridge::DialFunc DialFunc;

    // Connects by default over TCP; a failed connect comes back as
    // "cannot dial: <cause>", recognisable as ErrCannotDial().
    asio::awaitable<base::Result<base::StreamPtr>> Dial(std::string network, std::string address);
    // Only the default connect is bounded by ctx; its error comes back bare.
    // The handshake keeps its own limit whatever happens to ctx.
    asio::awaitable<base::Result<base::StreamPtr>> DialContext(base::ContextPtr ctx, std::string network,
                                                               std::string address);

    // The transport arguments, made on the first call from the fields as they
    // are then; every later call returns the same map.
    const PTArgs& Args();

private:
    asio::awaitable<base::Result<base::StreamPtr>> dial(base::ContextPtr ctx, std::string network, std::string address,
                                                        ::bridge::DialFunc defaultDial);

    // Made once, even when the first dials race; read-only afterwards.
    std::once_flag ptArgsOnce_;
    PTArgs ptArgs_;
    std::once_flag factoryOnce_;
    std::shared_ptr<obfs4::ClientFactory> clientFactory_;
    base::Error factoryErr_;
};

base::Result<std::shared_ptr<Dialer>> NewDialerFromCert(std::string_view cert);

}  // namespace bridge
