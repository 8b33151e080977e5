// The dialer every obfs4 stream of the program is opened with: one per bridge
// certificate. It hands the bridge's address, its identity and a dial
// function to the obfs4 client transport, which opens the carrier connection
// (TCP by default, KCP when the owner installs a carrier dial) and runs the
// handshake over it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "bridge/upstream_proxy.h"
#include "obfs4/client_factory.h"
#include "obfs4/ntor.h"
#include "obfs4/stream.h"

namespace bridge {

inline constexpr size_t kCertLength = std::tuple_size_v<obfs4::NodeId> + std::tuple_size_v<obfs4::Key32>;

// "cannot dial": the default TCP connect of Dial failed.
const base::Error& ErrCannotDial();

// A bridge certificate's two halves.
struct Cert {
    obfs4::NodeId node_id;
    obfs4::Key32 public_key;
};

// 70 characters of unpadded standard base64 holding node ID and public key.
std::string pack_cert(const obfs4::NodeId& node_id, const obfs4::Key32& public_key);
base::Result<Cert> unpack_cert(std::string_view cert);

// How the default dial function connects. Left at its defaults the connect
// has no time limit of its own.
struct TcpSettings {
    std::optional<std::chrono::steady_clock::duration> timeout;
    // TCP_USER_TIMEOUT on every connection: a bridge that stops acknowledging
    // fails the stream after this long instead of leaving it to hang through
    // the kernel's retransmissions for a quarter of an hour. 5 s lets Linux
    // resend four or five times from its 200 ms minimum RTO, enough for a
    // lossy path, while a relay or a hop still learns of a dead bridge within
    // seconds.
    std::chrono::milliseconds user_timeout{5000};
};

class Dialer {
public:
    TcpSettings tcp;
    obfs4::NodeId node_id{};
    obfs4::Key32 public_key{};
    obfs4::IatMode iat_mode = obfs4::IatMode::kNone;
    // Opens the carrier connection instead of the TCP connect (KCP, say).
    // Install before the first dial; read, never written, by dials.
    base::DialFunc carrier_dial;
    // The TCP connect goes to this proxy, which is asked for the bridge
    // (TOR_PT_PROXY). With a carrier dial installed as well, every dial
    // fails with ErrProxyNeedsTcp(). Install before the first dial.
    std::optional<UpstreamProxy> upstream_proxy;

    // Connects by default over TCP; a failed connect comes back as
    // "cannot dial: <cause>", recognisable as ErrCannotDial().
    asio::awaitable<base::Result<base::StreamPtr>> dial(std::string network, std::string address);
    // Only the default connect is bounded by ctx; its error comes back bare.
    // The handshake keeps its own limit whatever happens to ctx, and so does
    // the exchange with an upstream proxy (ctx bounds the connect to it).
    asio::awaitable<base::Result<base::StreamPtr>> dial_context(base::ContextPtr ctx, std::string network,
                                                                std::string address);
    // As dial, for a caller that may lose interest: ctx bounds the default
    // connect, and once it ends the carrier under a running handshake is
    // closed too (any carrier) and the dial fails wrapping ctx's error.
    // Failed connects come back as dial's do.
    asio::awaitable<base::Result<base::StreamPtr>> dial_abandonable(base::ContextPtr ctx, std::string network,
                                                                    std::string address);

    // The bridge as pluggable-transport arguments, for whoever speaks them;
    // dials do not go through them. Made on the first call from the fields
    // as they are then; every later call returns the same map.
    const obfs4::PtArgs& pt_args();

private:
    asio::awaitable<base::Result<base::StreamPtr>> dial(std::string network, std::string address,
                                                        const base::DialFunc& fn);

    // Made once, even when the first dials race; read-only afterwards.
    std::once_flag pt_args_once_;
    obfs4::PtArgs pt_args_;
    std::once_flag factory_once_;
    std::shared_ptr<obfs4::ClientFactory> client_factory_;
    base::Error factory_err_;
};

base::Result<std::shared_ptr<Dialer>> new_dialer_from_cert(std::string_view cert);
// The bridge of a Tor bridge line's arguments: "cert" (checked as
// new_dialer_from_cert checks it) and "iat-mode", both required; other keys
// are the transport's business elsewhere and are left alone.
base::Result<std::shared_ptr<Dialer>> new_dialer_from_args(const obfs4::PtArgs& args);

}  // namespace bridge
