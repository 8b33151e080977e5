#include "socks5/protocol.h"

namespace socks5 {

base::Error packUDPDataInto(Octets& out, const Address* addr, std::span<const uint8_t> payload) {
    out.clear();
    if (payload.empty()) return ErrEmptyPayload();
    if (addr == nullptr) return base::Error::New("addr is nil");
    out.insert(out.end(), {0, 0, 0});
    if (auto err = addr->appendBytes(out, Version5)) return err;
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

base::Result<UDPData> UnpackUDPData(std::span<const uint8_t> data) {
    if (data.size() < 3)
        return base::Errorf("socks5 udp datagram of {} octets is shorter than its 3-octet header", data.size());
    ByteReader r(data.subspan(3));
    auto got = readAddress(r, Version5);
    if (got.err) return got.err;
    return UDPData{std::move(got.addr), r.rest()};
}

}  // namespace socks5
