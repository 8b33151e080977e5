// Debian's OpenVPN 2.6 as a point-to-point peer with a static key, the
// simplest setup that still sends real OpenVPN datagrams: both ends get the
// same key file, the server direction 0 and the client direction 1.
#pragma once

#include <string>
#include <vector>

namespace testpeers {

inline std::vector<std::string> openvpn_argv(const std::string& key, int direction,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {
        "openvpn",  "--dev",       "tun",    "--proto", "udp",           "--secret", key, std::to_string(direction),
        "--cipher", "AES-256-CBC", "--auth", "SHA256",  "--disable-dco", "--verb",   "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

}  // namespace testpeers
