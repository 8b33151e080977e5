/*
 * Opens a tunnel through a SOCKS5 proxy on loopback in a fixed order: dial, agree on a method, log
 * in if asked, send the request, read the reply. Each reply is read to its exact length, so the
 * returned socket stands at the tunnel's first byte. The first failure ends the attempt.
 */
#include "socks.h"

#include <cstdint>
#include <vector>

namespace wholebench {

namespace {

// Offers exactly one method, so any other choice, including the 0xff refusal, is an error. With
// credentials, user "ab" and password "c" go out as 01 02 61 62 01 63.
base::Error negotiate(int fd, const SocksAuth& auth) {
    const uint8_t method = auth.userpass ? 0x02 : 0x00;
    const uint8_t greeting[] = {0x05, 0x01, method};
    if (auto err = send_all(fd, greeting)) return err;
    uint8_t choice[2];
    if (auto err = recv_full(fd, choice)) return base::wrapf(err, "method reply: {}", err);
    if (choice[0] != 0x05 || choice[1] != method) {
        return base::errorf("server chose method {:#x} (version {:#x})", choice[1], choice[0]);
    }
    if (!auth.userpass) return {};
    const auto& [user, pass] = *auth.userpass;
    // Each length travels in a single byte; a longer string would have its length cut by the cast
    // and the server would misread the rest.
    if (user.size() > 255 || pass.size() > 255) return base::Error::make("username or password longer than 255 bytes");
    std::vector<uint8_t> req{0x01, static_cast<uint8_t>(user.size())};
    req.insert(req.end(), user.begin(), user.end());
    req.push_back(static_cast<uint8_t>(pass.size()));
    req.insert(req.end(), pass.begin(), pass.end());
    if (auto err = send_all(fd, req)) return err;
    uint8_t status[2];
    if (auto err = recv_full(fd, status)) return base::wrapf(err, "auth reply: {}", err);
    if (status[1] != 0x00) return base::errorf("authentication refused (status {:#x})", status[1]);
    return {};
}

base::Error read_reply(int fd) {
    uint8_t head[4];
    if (auto err = recv_full(fd, head)) return base::wrapf(err, "CONNECT reply: {}", err);
    if (head[0] != 0x05) return base::errorf("CONNECT reply version {:#x}", head[0]);
    if (head[1] != 0x00) return base::errorf("CONNECT refused with reply {}", head[1]);
    // What follows the fixed head is the address plus a two-byte port: 6 bytes for IPv4, 18 for
    // IPv6, and for a name its length byte plus 2, so 11 for a 9-letter name.
    size_t rest = 0;
    switch (head[3]) {
        case 0x01: rest = 4 + 2; break;
        case 0x04: rest = 16 + 2; break;
        case 0x03: {
            uint8_t len;
            if (auto err = recv_full(fd, std::span(&len, 1))) return err;
            rest = len + 2u;
            break;
        }
        default: return base::errorf("CONNECT reply with address type {:#x}", head[3]);
    }
    // The bound address is read and dropped; left unread, it would look like the tunnel's first
    // data.
    std::vector<uint8_t> addr(rest);
    return recv_full(fd, addr);
}

}  // namespace

base::Result<SocksConn> socks_connect(int proxy_port, const SocksAuth& auth, int target_port,
                                      std::chrono::milliseconds timeout) {
    auto fd = dial_loopback(proxy_port, timeout);
    if (!fd.ok()) return fd.error();
    if (auto err = negotiate(fd->get(), auth)) return err;
    // CONNECT to an IPv4 address, with the port high byte first: 8080 becomes 0x1f, 0x90.
    const uint8_t req[] = {0x05,
                           0x01,
                           0x00,
                           0x01,
                           127,
                           0,
                           0,
                           1,
                           static_cast<uint8_t>(target_port >> 8),
                           static_cast<uint8_t>(target_port)};
    // The clock starts after the dial and negotiation, so neither counts towards the latency.
    auto t0 = std::chrono::steady_clock::now();
    if (auto err = send_all(fd->get(), req)) return err;
    if (auto err = read_reply(fd->get())) return err;
    SocksConn c;
    c.connect_latency = std::chrono::steady_clock::now() - t0;
    c.fd = std::move(fd.value());
    return c;
}

}  // namespace wholebench
