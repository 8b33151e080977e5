// The request the negotiation reads and the reply it writes.
#pragma once

#include <cstdint>
#include <string>

#include "socks5/address.h"

namespace socks5 {

struct Request {
    uint8_t ver = 0;
    uint8_t cmd = 0;
    uint8_t rsv = 0;
    AddressPtr address;
    std::string text() const { return address ? address->text() : std::string(); }
};

struct Reply {
    uint8_t ver = 0;
    uint8_t rep = 0;
    uint8_t rsv = 0;
    AddressPtr address;
};

}  // namespace socks5
