/*
 * Turns a host and port string into an open session: the text is split and the port checked before
 * the resolver is asked, then one resolved address goes to Session::open. The other addresses are
 * not tried afterwards. dial() runs the same steps and hands the session on as a plain stream.
 */
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

#include "base/tcp.h"
#include "base/text.h"
#include "kcp/session.h"

namespace kcp {

namespace {

// The one address to send to: the first IPv4 address when there is one. An
// IPv4-mapped IPv6 address is IPv4 and gets an IPv4 socket.
asio::ip::udp::endpoint pick(const asio::ip::udp::resolver::results_type& results) {
    // Stays a default endpoint when there are no results, which is why the caller turns an empty
    // list away first.
    asio::ip::udp::endpoint first;
    bool have = false;
    for (const auto& r : results) {
        auto ep = r.endpoint();
        if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
            ep = asio::ip::udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()),
                                         ep.port());
        // Returns at the first IPv4 entry even when IPv6 ones came before it; those count only if
        // the loop runs out.
        if (ep.address().is_v4()) return ep;
        if (!have) {
            first = ep;
            have = true;
        }
    }
    return first;
}

}  // namespace

// The address is taken by value so that it lives in the coroutine frame across the lookup.
asio::awaitable<base::Result<std::shared_ptr<Session>>> dial_session(std::string address) {
    std::string host, port;
    if (!base::split_host_port(address, host, port))
        co_return base::errorf("address {}: missing port in address", address);
    // A port that is not all digits is left to the resolver as a service name.
    bool numeric = !port.empty() && std::all_of(port.begin(), port.end(),
                                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // The length test comes first, so stoul sees at most five digits and cannot overflow: 65535
    // passes, 65536 fails by value and 000080 by length.
    if (port.empty() || (numeric && (port.size() > 5 || std::stoul(port) > 65535)))
        co_return base::errorf("address {}: invalid port", address);

    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::resolver resolver(ex);
    std::error_code ec;
    // No "address configured" filter: a machine with loopback only must
    // still resolve its own names.
    auto flags = numeric ? asio::ip::resolver_base::numeric_service : asio::ip::resolver_base::flags();
    auto results = co_await resolver.async_resolve(host, port, flags, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
        co_return base::errorf("lookup {}: no such host", host);
    if (ec) co_return base::errorf("lookup {}: {}", host, base::error_text(ec));
    if (results.empty()) co_return base::errorf("lookup {}: no such host", host);
    co_return Session::open(ex, pick(results));
}

asio::awaitable<base::Result<base::StreamPtr>> dial(std::string address) {
    auto r = co_await dial_session(std::move(address));
    if (!r.ok()) co_return r.error();
    co_return base::StreamPtr(std::move(r.value()));
}

}  // namespace kcp
