#include "server/hop_ports.h"

#include <algorithm>

#include "base/text.h"
#include "server/ports.h"

namespace server {

base::Result<std::vector<HopPoint>> hop_points(const std::vector<std::string>& addresses, int64_t seed,
                                               uint64_t count) {
    std::vector<asio::ip::address> ips;
    for (const auto& text : addresses) {
        // Listened on, never resolved: a name could stand for other
        // addresses tomorrow, while the client's list stays put.
        std::error_code ec;
        auto ip = asio::ip::make_address(text, ec);
        if (ec) return base::errorf("hop listen address {}: not an IP address", base::quote(text));
        if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    }
    std::vector<uint16_t> ports = hop_ports(seed, count);
    std::vector<HopPoint> out;
    out.reserve(ips.size() * ports.size());
    for (const auto& ip : ips)
        for (uint16_t port : ports) out.push_back({ip, port});
    return out;
}

}  // namespace server
