// Settings of hopping mode and the endpoint list they expand to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/carrier.h"
#include "hop/schedule.h"

namespace client {

struct HoppingConfig {
    bridge::Carrier carrier = bridge::Carrier::kTcp;
    std::string proxy_addr;
    std::vector<std::string> remotes;
    std::vector<std::string> certs;
    int64_t port_seed = 1;
    uint64_t port_count = 100;
    uint64_t min_hop_seconds = 5;
    uint64_t hop_jitter = 5;
    // The hop schedule's random source; empty for the system's cryptographic
    // one. Tests give their own to steer the endpoint choice.
    hop::Schedule::Draw draw;
};

// One endpoint: a remote's host:port and that remote's certificate.
struct Obfs4Config {
    std::string remote;
    std::string cert;
    // The endpoint as it is printed: never with its certificate.
    const std::string& text() const { return remote; }
};

using Obfs4Endpoints = std::vector<std::shared_ptr<const Obfs4Config>>;

// Pairs every remote with every seeded port, remote by remote, and logs the
// list. `certs` holds at least as many entries as `remote_ips`.
Obfs4Endpoints generate_obfs4_config(const std::vector<std::string>& remote_ips, int64_t port_seed, uint64_t port_count,
                                     const std::vector<std::string>& certs);

// "[a b c]": the endpoints' text forms, as the endpoint log line prints them.
std::string endpoints_text(const Obfs4Endpoints& list);

}  // namespace client
