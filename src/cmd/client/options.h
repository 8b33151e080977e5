// What the program makes of its command line before a mode runs: the twelve
// options, the remote and certificate lists, and the local address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "bridge/carrier.h"
#include "client/hop_config.h"

namespace cmd {

struct Options {
    bridge::Carrier carrier = bridge::Carrier::kTcp;  // -kcp
    bool verbose = false;                             // accepted and listed; nothing depends on it
    bool hopping_pt = false;
    std::string obfs4_certs;
    std::string obfs4_remotes;
    std::string obfs4_remote_port;  // accepted and listed; never read
    uint64_t port_count = 100;
    int64_t port_seed = 1;
    uint64_t min_hop_seconds = 5;
    uint64_t hop_jitter = 5;
    std::string socks_port = "8080";
    std::string socks_host = "127.0.0.1";
};

// Parses argv (argument zero included). The flag set prints its messages and
// listing on `out` (standard error when empty); the error is the flag set's.
base::Result<Options> parse_options(const std::vector<std::string>& argv, base::FlagSet::Output out = {});

struct Startup {
    Options opts;
    std::vector<std::string> remotes;  // -r split at every comma
    std::vector<std::string> certs;    // -c split at every comma
    std::string socks_addr;            // host and port joined, IPv6 in brackets
};

// Parsing, the count check, the hop pause's bound and the joined address. The error's text is the
// fatal line to print; a flag error stays recognisable through it.
base::Result<Startup> prepare(const std::vector<std::string>& argv, base::FlagSet::Output out = {});

const base::Error& ErrCountMismatch();  // "number of obfs4 remotes must match number of obfs4 certs"
// "-m plus -j must be at most 86400 seconds (one day)", in hopping mode only.
const base::Error& ErrHopPauseTooLong();

client::HoppingConfig hopping_config(const Startup& s);

}  // namespace cmd
