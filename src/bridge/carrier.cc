#include "bridge/carrier.h"

#include "bridge/upstream_proxy.h"
#include "kcp/session.h"

namespace bridge {

base::DialFunc carrier_dial(Carrier carrier, DialAnnounce announce) {
    if (carrier == Carrier::kTcp) return {};
    return [announce = std::move(announce)](std::string network, std::string address) {
        (void)network;  // always a KCP session, whatever the caller names
        announce(address);
        // The session's error comes back as it is: the dialer passes it on
        // without its "cannot dial" prefix.
        return kcp::dial(std::move(address));
    };
}

base::Error upstream_proxy_fits(Carrier carrier) {
    return carrier == Carrier::kTcp ? base::Error() : ErrProxyNeedsTcp();
}

}  // namespace bridge
