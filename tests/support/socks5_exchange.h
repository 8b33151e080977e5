// The start of a SOCKS5 session the way a plain client makes it: the greeting
// that offers "no authentication", one request naming 127.0.0.1:port, and the
// server's reply, read raw so that tests can check every octet.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

struct Socks5Answer {
    std::vector<uint8_t> method;  // the answer to the greeting, "05 00" when accepted
    std::vector<uint8_t> reply;   // the reply's ten octets; fewer when the server stopped short
    // BND.PORT of a whole reply (the port a BIND listens on or a UDP relay
    // takes datagrams on); 0 when the reply is cut short.
    uint16_t bound_port() const { return reply.size() == 10 ? static_cast<uint16_t>(reply[8] << 8 | reply[9]) : 0; }
};

// SOCKS5 commands.
inline constexpr uint8_t kSocksConnect = 1;
inline constexpr uint8_t kSocksBind = 2;
inline constexpr uint8_t kSocksUdpAssociate = 3;

// `client` is any blocking client with send(bytes) and recv(n) that gives up
// to n octets within its own time limit.
template <typename Client>
Socks5Answer socks5_request(Client& client, uint8_t command, uint16_t port) {
    Socks5Answer a;
    client.send({5, 1, 0});
    a.method = client.recv(2);
    client.send({5, command, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)});
    a.reply = client.recv(10);
    return a;
}

}  // namespace testsupport
