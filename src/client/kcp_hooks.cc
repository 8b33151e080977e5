/*
 * Builds a dial function for KCP: each call first passes the address to the announce callback,
 * then finishes with an error object shared by all calls.
 */
#include "client/kcp_hooks.h"

namespace client {

corvane::DialFunc kcp_dial_hook(std::function<void(const std::string& address)> announce) {
    return [announce = std::move(announce)](std::string network,
                                            std::string address) -> asio::awaitable<base::Result<base::StreamPtr>> {
        (void)network;  // always a KCP session, whatever the caller names
        announce(address);
        static const base::Error unbuilt = base::Error::New("KCP transport is not built yet");
        co_return unbuilt;
    };
}

}  // namespace client
