// Settings of hopping mode and the endpoint list they expand to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/carrier.h"

namespace client {

struct HoppingConfig {
    bridge::Carrier carrier = bridge::Carrier::kTcp;
    std::string ProxyAddr;
    std::vector<std::string> Remotes;
    std::vector<std::string> Certs;
    int64_t PortSeed = 1;
    uint64_t PortCount = 100;
    uint64_t MinHopSeconds = 5;
    uint64_t HopJitter = 5;
};

// One endpoint: a remote's host:port and that remote's certificate.
struct Obfs4Config {
    std::string Remote;
    std::string Cert;
    // The endpoint as it is printed: never with its certificate.
    const std::string& String() const { return Remote; }
};

using Obfs4Endpoints = std::vector<std::shared_ptr<const Obfs4Config>>;

// Pairs every remote with every seeded port, remote by remote, and logs the
// list. `certs` holds at least as many entries as `remoteIPs`.
Obfs4Endpoints generateObfs4Config(const std::vector<std::string>& remoteIPs, int64_t portSeed,
                                   uint64_t portCount, const std::vector<std::string>& certs);

// "[a b c]": the endpoints' text forms, as the endpoint log line prints them.
std::string endpoints_text(const Obfs4Endpoints& list);

}  // namespace client
