/*
 * Expands remotes and their hop ports into one flat endpoint list, and renders such a list as a
 * single bracketed line, which the expansion logs before returning.
 */
#include "client/hop_config.h"

#include "base/log.h"
#include "hop/seeded_generator.h"

namespace client {

Obfs4Endpoints generate_obfs4_config(const std::vector<std::string>& remote_ips, int64_t port_seed, uint64_t port_count,
                                     const std::vector<std::string>& certs) {
    Obfs4Endpoints list;
    for (size_t i = 0; i < remote_ips.size(); i++) {
        // Every remote gets the same port sequence.
        const std::string& remote = remote_ips[i];
        // A colon marks an IPv6 literal, which needs brackets to keep the port separable: ::1 with
        // port 4000 becomes [::1]:4000.
        bool bracket = remote.find(':') != std::string::npos;
        for (uint16_t port : hop::seeded_hop_ports(port_seed, port_count)) {
            std::string addr = bracket ? "[" + remote + "]:" + std::to_string(port)
                                       : remote + ":" + std::to_string(port);
            // Index i ties each remote to its own certificate: with three generated ports, the
            // first three entries all carry certs[0].
            list.push_back(std::make_shared<const Obfs4Config>(Obfs4Config{std::move(addr), certs[i]}));
        }
    }
    base::logf("obfs4 endpoints: {}", endpoints_text(list));
    return list;
}

std::string endpoints_text(const Obfs4Endpoints& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); i++) {
        if (i) out.push_back(' ');
        out += list[i]->text();
    }
    out.push_back(']');
    return out;
}

}  // namespace client
