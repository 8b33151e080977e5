// The request the negotiation reads and the reply it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "socks5/address.h"

namespace socks5 {

// What a client identified itself with: RFC 1929's UNAME and PASSWD, or a
// SOCKS4 USERID in `user` with no password.
struct Credentials {
    std::string user;
    std::string password;
};

struct Request {
    uint8_t ver = 0;
    uint8_t cmd = 0;
    uint8_t rsv = 0;
    AddressPtr address;
    // Set when the method the client chose carried any, and for every SOCKS4
    // request (its USERID, empty or not).
    std::optional<Credentials> credentials;
    std::string text() const { return address ? address->text() : std::string(); }
};

struct Reply {
    uint8_t ver = 0;
    uint8_t rep = 0;
    uint8_t rsv = 0;
    AddressPtr address;
};

}  // namespace socks5
