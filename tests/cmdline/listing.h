// The program's usage listing after its first line, written out by hand from
// the listing's rules: names in byte order; a type word for options with a
// value; help on the same line only for "  -h" and "  -v"; a default ending
// where the default is not the type's zero value.
#pragma once

#include <string>

namespace cmdtest {

inline const std::string kListingEntries =
    "  -c string\n"
    "    \tThe remote obfs4 certificates separated by commas. If hopping is not enabled only the first cert will be "
    "used\n"
    "  -h\tConnect with openvpn over udp in hopping mode\n"
    "  -i string\n"
    "    \tThe host for the local socks5 proxy (default: localhost) (default \"127.0.0.1\")\n"
    "  -j uint\n"
    "    \tA random range to wait (on top of the minimum) seconds before hopping. Only applicable to hopping "
    "(default 5)\n"
    "  -kcp\n"
    "    \tEnable KCP mode\n"
    "  -m uint\n"
    "    \tThe minimun number of seconds to wait before hopping. Only applicable to hopping (default 5)\n"
    "  -p string\n"
    "    \tThe port for the local socks5 proxy (default: 8080) (default \"8080\")\n"
    "  -pc uint\n"
    "    \tThe number of ports to try for each remote. Only applicable to hopping (default 100)\n"
    "  -ps int\n"
    "    \tThe random seed to generate ports from. Only applicable to hopping (default 1)\n"
    "  -r string\n"
    "    \tThe remote obfs4 endpoint ips (no port) separated by commas. If hopping is not enabled only the first "
    "cert will be used\n"
    "  -rp string\n"
    "    \tThe remote obfs4 endpoint port to use. Only applicable to NON-hopping\n"
    "  -v\tEnable verbose logging\n";

inline std::string listing(const std::string& argv0) { return "Usage of " + argv0 + ":\n" + kListingEntries; }

}  // namespace cmdtest
