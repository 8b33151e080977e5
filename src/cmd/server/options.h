// corvane-server's command line: the options of a serving run, and the
// `ports` subcommand that prints the hop ports for firewall rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "server/obfs4_server.h"

namespace cmd {

struct ServerOptions {
    std::string state_path;           // -state
    std::vector<std::string> listen;  // -l, split at commas
    std::string target;               // -t: forward each stream here
    bool socks = false;               // -socks: SOCKS5 inside each stream
    bool socks_private = false;       // -socks-private: -socks may dial private addresses
    bool kcp = false;                 // -kcp: KCP on UDP too, at each -l address
    std::string bridge_address;       // -a: the address the bridge line names
    server::AcceptSettings accept;    // -hs-timeout, -hs-max, -hs-per-ip
    // Hopping mode (-h): every seeded port of every remote, each stream's
    // datagrams to OpenVPN's UDP server at -t.
    bool hopping = false;
    std::vector<std::string> remotes;  // -r, split at commas: the clients' -r
    int64_t port_seed = 1;             // -ps
    uint64_t port_count = 100;         // -pc
};

struct PortsOptions {
    int64_t port_seed = 1;      // -ps
    uint64_t port_count = 100;  // -pc
};

// What the command line asks for: a serving run or the port list.
struct Command {
    bool ports = false;
    ServerOptions serve;
    PortsOptions port_list;
};

// Parses argv (argument zero included). Flag errors are printed with the
// listing on `out` (standard error when empty), and come back wrapped as
// "error parsing flags: ..."; the other errors are the fatal line to print.
base::Result<Command> parse_command(const std::vector<std::string>& argv, base::FlagSet::Output out = {});

const base::Error& ErrNoMode();    // "one of -t and -socks is needed"
const base::Error& ErrTwoModes();  // "-t and -socks exclude each other"
const base::Error& ErrNoListen();  // "-l names no address"
const base::Error& ErrBadLimit();  // a timeout or cap out of its range
// "-h relays to OpenVPN's UDP server: it needs -t HOST:PORT and takes no -socks"
const base::Error& ErrHopTarget();
const base::Error& ErrHopRemotes();  // "-h needs -r, the addresses the clients' -r names"

}  // namespace cmd
