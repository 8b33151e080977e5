// The request the negotiation reads and the reply it writes.
#pragma once

#include <cstdint>
#include <string>

#include "socks5/address.h"

namespace socks5 {

struct Request {
    uint8_t VER = 0;
    uint8_t CMD = 0;
    uint8_t RSV = 0;
    AddressPtr Address;
    std::string String() const { return Address ? Address->String() : std::string(); }
};

struct Reply {
    uint8_t VER = 0;
    uint8_t REP = 0;
    uint8_t RSV = 0;
    AddressPtr Address;
};

}  // namespace socks5
