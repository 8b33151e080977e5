/*
 * Puts the SOCKS5 UDP header on a payload and takes it off again, keeping no state between calls.
 */
#include "socks5/protocol.h"

namespace socks5 {

base::Error pack_udp_data_into(Octets& out, const Address* addr, std::span<const uint8_t> payload) {
    // Cleared before the checks, so even a refused call loses the old contents.
    out.clear();
    if (payload.empty()) return ErrEmptyPayload();
    if (addr == nullptr) return base::Error::make("addr is nil");
    out.insert(out.end(), {0, 0, 0});
    if (auto err = addr->append_bytes(out, kVersion5)) return err;
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

base::Result<UDPData> unpack_udp_data(std::span<const uint8_t> data) {
    if (data.size() < 3)
        return base::errorf("socks5 udp datagram of {} octets is shorter than its 3-octet header", data.size());
    ByteReader r(data.subspan(3));
    auto got = read_address(r, kVersion5);
    if (got.err) return got.err;
    // An empty payload is passed on here, though packing refuses one.
    return UDPData{std::move(got.addr), r.rest()};
}

}  // namespace socks5
