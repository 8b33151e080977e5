/*
 * Turns the server's argument vector into a Command, either a request for the port list or the
 * options of a serving run. parse_command picks the path from the first argument, lets a FlagSet
 * write into option fields and a few locals, then splits the address lists, checks which flags go
 * together and converts the limits. The checks run in a fixed order, so a command line with
 * several mistakes reports the first one met.
 */
#include "cmd/server/options.h"

#include "base/text.h"

namespace cmd {

// The function-local static is built on the first call and the same object is returned afterwards,
// which avoids depending on initialisation order between source files. The accessors below work
// the same way.
const base::Error& ErrNoMode() {
    static const base::Error& e = base::named_error(base::Error::make("one of -t and -socks is needed"));
    return e;
}
const base::Error& ErrTwoModes() {
    static const base::Error& e = base::named_error(base::Error::make("-t and -socks exclude each other"));
    return e;
}
const base::Error& ErrNoListen() {
    static const base::Error& e = base::named_error(base::Error::make("-l names no address"));
    return e;
}
const base::Error& ErrBadLimit() {
    // The text repeats the bounds that parse_command tests as kMaxTimeout and kMaxCap, so they
    // have to change together.
    static const base::Error& e = base::named_error(
        base::Error::make("-hs-timeout must be 1 to 86400 seconds, -hs-max and -hs-per-ip 1 to 2^31"));
    return e;
}

const base::Error& ErrHopTarget() {
    static const base::Error& e = base::named_error(
        base::Error::make("-h relays to OpenVPN's UDP server: it needs -t HOST:PORT and takes no -socks"));
    return e;
}
const base::Error& ErrHopRemotes() {
    static const base::Error& e = base::named_error(
        base::Error::make("-h needs -r, the addresses the clients' -r names"));
    return e;
}

namespace {

constexpr const char* kDefaultStatePath = "obfs4_state.json";

base::Error parse_flags(base::FlagSet& fs, const std::vector<std::string>& args) {
    if (auto err = fs.parse(args)) return base::wrapf(err, "error parsing flags: {}", err);
    return {};
}

base::Result<Command> parse_ports(const std::string& name, const std::vector<std::string>& args,
                                  base::FlagSet::Output out) {
    base::FlagSet fs(name + " ports");
    if (out) fs.set_output(std::move(out));
    Command c;
    c.ports = true;
    // The defaults 1 and 100 equal those of ServerOptions. If they drifted apart, `ports` without
    // flags would print other ports than a hopping run without flags listens on.
    fs.int64_var(&c.port_list.port_seed, "ps", 1,
                 "The random seed the hop ports are generated from (the client's -ps)");
    fs.uint64_var(&c.port_list.port_count, "pc", 100, "The number of hop ports per remote (the client's -pc)");
    if (auto err = parse_flags(fs, args)) return err;
    return c;
}

}  // namespace

base::Result<Command> parse_command(const std::vector<std::string>& argv, base::FlagSet::Output out) {
    const std::string name = argv.empty() ? std::string("corvane-server") : argv[0];
    std::vector<std::string> args;
    // With an empty argv, begin() + 1 would lie past the end, hence the size test; `args` then
    // stays empty.
    if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
    // The subcommand is recognised in first place only, and is cut off so that parse_ports sees
    // just its own flags.
    if (!args.empty() && args.front() == "ports")
        return parse_ports(name, std::vector<std::string>(args.begin() + 1, args.end()), std::move(out));

    base::FlagSet fs(name);
    if (out) fs.set_output(std::move(out));
    Command c;
    ServerOptions& o = c.serve;
    std::string listen;
    // Signed locals take these flags so that zero and negative values can be refused before
    // conversion; -1 cast straight to size_t would become an enormous cap.
    int64_t hs_timeout = 60, hs_max = 4096, hs_per_ip = 64;
    fs.string_var(&o.state_path, "state", kDefaultStatePath,
                  "The bridge's identity file (obfs4proxy's obfs4_state.json format); made on first start");
    fs.string_var(&listen, "l", "0.0.0.0:443", "The addresses to accept obfs4 connections on, separated by commas");
    fs.string_var(&o.target, "t", "",
                  "Forward mode: relay every stream to this host:port; hopping mode: OpenVPN's UDP server");
    fs.bool_var(&o.socks, "socks", false, "Forward mode: serve SOCKS5 inside every stream instead of -t");
    fs.bool_var(&o.socks_private, "socks-private", false,
                "With -socks: dial private, loopback and link-local destinations too (refused by default)");
    fs.bool_var(&o.kcp, "kcp", false,
                "Also accept obfs4 over KCP on UDP, at the same address and port as each TCP listener");
    fs.string_var(&o.bridge_address, "a", "",
                  "The IP:PORT the printed bridge line names (default: the first listen address)");
    std::string remotes;
    fs.bool_var(&o.hopping, "h", false,
                "Hopping mode: listen on every seeded port of every -r address and relay each stream's datagrams "
                "to OpenVPN's UDP server at -t (-l is not used)");
    fs.string_var(&remotes, "r", "", "Hopping mode: the addresses the clients' -r names, separated by commas");
    // The field's own initial value serves as the default here, so ServerOptions stays the one
    // place that sets it for a serving run.
    fs.int64_var(&o.port_seed, "ps", o.port_seed, "Hopping mode: the clients' -ps");
    fs.uint64_var(&o.port_count, "pc", o.port_count, "Hopping mode: the clients' -pc");
    fs.int64_var(&hs_timeout, "hs-timeout", hs_timeout,
                 "Seconds a handshake may take; a refused one is held open for half to all of it");
    fs.int64_var(&hs_max, "hs-max", hs_max, "Handshakes under way at once, at most");
    fs.int64_var(&hs_per_ip, "hs-per-ip", hs_per_ip, "Handshakes under way at once from one address, at most");
    if (auto err = parse_flags(fs, args)) return err;
    if (!fs.args().empty()) return base::errorf("unexpected argument {}", fs.args().front());

    if (o.hopping) {
        // Tested ahead of the general mode checks, so -h without -t gets the message about hopping
        // rather than ErrNoMode.
        if (o.target.empty() || o.socks) return ErrHopTarget();
        o.remotes = base::split(remotes, ',');
        // Empty pieces are dropped, so "a,,b," gives a and b, while "," alone leaves nothing and
        // is refused.
        std::erase(o.remotes, std::string());
        if (o.remotes.empty()) return ErrHopRemotes();
    } else {
        // In hopping mode `listen` stays empty at this point; serve_main fills its own copy with
        // the endpoints computed from the remotes and ports.
        o.listen = base::split(listen, ',');
        std::erase(o.listen, std::string());
        // An empty list must not get through, because serve_all takes the first acceptor without
        // testing for one.
        if (o.listen.empty()) return ErrNoListen();
    }
    // A hopping run that gets here has a target and no -socks, so neither of these two checks can
    // fire for it.
    if (o.target.empty() && !o.socks) return ErrNoMode();
    if (!o.target.empty() && o.socks) return ErrTwoModes();
    // Bounded above as well: a day of handshake is no limit at all, and the
    // caps count connections, which no process holds 2^31 of.
    constexpr int64_t kMaxTimeout = 86400, kMaxCap = int64_t{1} << 31;
    // Both ends are inclusive: a timeout of 86400 passes and 86401 is refused. The casts below
    // rely on this test having run.
    if (hs_timeout < 1 || hs_max < 1 || hs_per_ip < 1 || hs_timeout > kMaxTimeout || hs_max > kMaxCap ||
        hs_per_ip > kMaxCap)
        return ErrBadLimit();
    o.accept.handshake_timeout = std::chrono::seconds(hs_timeout);
    // The cap of 2^31 also fits a 32-bit size_t, so the conversion loses nothing.
    o.accept.max_handshakes = static_cast<size_t>(hs_max);
    o.accept.max_handshakes_per_source = static_cast<size_t>(hs_per_ip);
    return c;
}

}  // namespace cmd
