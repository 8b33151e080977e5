// A UDP association client's datagram: RSV, FRAG, an address, the payload.
// What unpacks must pack again and unpack to the same target and payload.
#include "drive.h"
#include "socks5/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> datagram(data, size);
    auto got = socks5::unpack_udp_data(datagram);
    if (!got.ok()) {
        FUZZ_CHECK(!got.error().text().empty());
        return 0;
    }
    const auto& [addr, payload] = got.value();
    FUZZ_CHECK(addr != nullptr);
    // The payload is the datagram's tail, never a copy and never past its end.
    FUZZ_CHECK(payload.data() + payload.size() == datagram.data() + datagram.size());

    socks5::Octets packed;
    auto err = socks5::pack_udp_data_into(packed, addr.get(), payload);
    if (payload.empty()) {
        FUZZ_CHECK(base::is(err, socks5::ErrEmptyPayload()));
        return 0;
    }
    FUZZ_CHECK(!err);
    auto again = socks5::unpack_udp_data(packed);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->addr->atype == addr->atype);
    FUZZ_CHECK(again->addr->address == addr->address);
    FUZZ_CHECK(again->addr->port == addr->port);
    FUZZ_CHECK(std::equal(again->payload.begin(), again->payload.end(), payload.begin(), payload.end()));
    return 0;
}
