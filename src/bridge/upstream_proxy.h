// Reaching the bridge through a proxy the user must go through (a corporate
// or national one): SOCKS5 (RFC 1928, with RFC 1929 user/password), SOCKS4a
// and HTTP CONNECT. The proxy is named as Tor names it to a pluggable
// transport in TOR_PT_PROXY; the dial opens a TCP connection to the proxy,
// asks it for the bridge and hands on that connection once the proxy said
// yes, so the obfs4 handshake runs over it unchanged.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace bridge {

struct UpstreamProxy {
    enum class Kind { kSocks5, kSocks4a, kHttp };
    Kind kind = Kind::kSocks5;
    std::string host, port;      // the proxy itself
    std::string user, password;  // socks5 (RFC 1929) and http (Basic); socks4a: user only
};

// "socks5", "socks4a", "http": the scheme, as the messages name the proxy.
std::string_view proxy_kind_name(UpstreamProxy::Kind kind);

// The proxy answered, and its answer was no: a SOCKS refusal code, a
// rejected user name and password, an HTTP status other than 2xx.
const base::Error& ErrProxyRefused();
// The proxy's answer is not what its protocol allows (wrong version, an
// unknown address type, a status line that is no status line, ...).
const base::Error& ErrProxyMalformedReply();
// KCP runs on UDP, which none of these proxies carry.
const base::Error& ErrProxyNeedsTcp();

// TOR_PT_PROXY's forms: socks5://[user:pass@]host:port,
// socks4a://[user@]host:port, http://[user[:pass]@]host:port; user and
// password may be percent-encoded, IPv6 literals go in brackets. Anything
// else is an error whose text says what is wrong; the text never holds the
// password.
base::Result<UpstreamProxy> parse_upstream_proxy(std::string_view url);

// Asks the proxy on `conn` (already connected to it) for `address`
// ("host:port"): writes the request, reads the reply up to its last byte
// and nothing after it. No error means the proxy now relays to `address`.
asio::awaitable<base::Error> proxy_handshake(base::Stream& conn, const UpstreamProxy& proxy, std::string_view address);

// A proxy that accepts the connection and then says nothing must not hold
// a dial for ever.
inline constexpr std::chrono::seconds kProxyExchangeTimeout{30};

// A dial function for network "tcp" only: connects to the proxy with
// `direct` and runs proxy_handshake under `timeout`, clearing the deadline
// afterwards. A failed connect keeps its cause (ErrCannotDial stays
// recognisable); every error names the proxy.
base::DialFunc via_upstream_proxy(UpstreamProxy proxy, base::DialFunc direct,
                                  std::chrono::steady_clock::duration timeout = kProxyExchangeTimeout);

}  // namespace bridge
