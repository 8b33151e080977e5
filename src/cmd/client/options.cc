/*
 * Turns the command line into a checked Startup record. prepare() drives the work: it parses the
 * flags into Options, splits the two comma lists, compares their lengths, bounds the hop pause and
 * joins the local address, returning at the first failure. hopping_config() then picks out of that
 * record what hopping mode needs.
 */
#include "cmd/client/options.h"

#include <fmt/format.h>

#include "base/text.h"
#include "hop/schedule.h"

namespace cmd {

const base::Error& ErrCountMismatch() {
    static const base::Error& e = base::named_error(
        base::Error::make("number of obfs4 remotes must match number of obfs4 certs"));
    return e;
}

const base::Error& ErrHopPauseTooLong() {
    // The number in the message comes from the same constant that prepare() tests against, so the
    // text follows if the bound changes.
    static const base::Error& e = base::named_error(
        base::Error::make(fmt::format("-m plus -j must be at most {} seconds (one day)", hop::kMaxHopSeconds)));
    return e;
}

namespace {

// Defines the options on `fs`, bound to the fields of `o`; -kcp to `kcp`,
// which becomes o.carrier once parsed.
void define_options(base::FlagSet& fs, Options& o, bool& kcp) {
    // The flag set keeps pointers to these variables and parsing writes through them, so o and kcp
    // must stay in place until parse() has returned.
    fs.bool_var(&kcp, "kcp", false, "Enable KCP mode");
    fs.bool_var(&o.verbose, "v", false, "Enable verbose logging");
    fs.bool_var(&o.hopping_pt, "h", false, "Connect with openvpn over udp in hopping mode");
    fs.string_var(&o.obfs4_certs, "c", "",
                  "The remote obfs4 certificates separated by commas. If hopping is not enabled only the first cert "
                  "will be used");
    fs.string_var(&o.obfs4_remotes, "r", "",
                  "The remote obfs4 endpoint ips (no port) separated by commas. If hopping is not enabled only the "
                  "first cert will be used");
    fs.string_var(&o.obfs4_remote_port, "rp", "",
                  "The remote obfs4 endpoint port to use. Only applicable to NON-hopping");
    fs.uint64_var(&o.port_count, "pc", 100, "The number of ports to try for each remote. Only applicable to hopping");
    fs.int64_var(&o.port_seed, "ps", 1, "The random seed to generate ports from. Only applicable to hopping");
    fs.uint64_var(&o.min_hop_seconds, "m", 5,
                  "The minimun number of seconds to wait before hopping. Only applicable to hopping");
    fs.uint64_var(&o.hop_jitter, "j", 5,
                  "A random range to wait (on top of the minimum) seconds before hopping. Only applicable to hopping");
    fs.string_var(&o.socks_port, "p", "8080", "The port for the local socks5 proxy (default: 8080)");
    fs.string_var(&o.socks_host, "i", "127.0.0.1", "The host for the local socks5 proxy (default: localhost)");
}

}  // namespace

base::Result<Options> parse_options(const std::vector<std::string>& argv, base::FlagSet::Output out) {
    base::FlagSet fs(argv.empty() ? std::string() : argv[0]);
    if (out) fs.set_output(std::move(out));
    Options o;
    bool kcp = false;
    define_options(fs, o, kcp);
    std::vector<std::string> args;
    // Drops the program name. The size test keeps begin() + 1 from being formed on an empty argv,
    // which then parses as no arguments.
    if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
    if (base::Error err = fs.parse(args)) return err;
    // Translated only now because kcp has its final value once parse() succeeds.
    o.carrier = kcp ? bridge::Carrier::kKcp : bridge::Carrier::kTcp;
    return o;
}

base::Result<Startup> prepare(const std::vector<std::string>& argv, base::FlagSet::Output out) {
    auto parsed = parse_options(argv, std::move(out));
    if (!parsed.ok()) return base::wrapf(parsed.error(), "error parsing flags: {}", parsed.error());
    Startup s;
    s.opts = std::move(parsed).value();
    s.remotes = base::split(s.opts.obfs4_remotes, ',');
    s.certs = base::split(s.opts.obfs4_certs, ',');
    // Applies in both modes: three remotes with two certificates are refused even without hopping.
    // Equal lengths also meet the precondition of generate_obfs4_config, which indexes the
    // certificates by remote.
    if (s.remotes.size() != s.certs.size()) return ErrCountMismatch();
    // Checked term by term first, so that no sum of two flags can wrap.
    const uint64_t m = s.opts.min_hop_seconds, j = s.opts.hop_jitter;
    // With the bound at 86400, 50000 and 40000 each pass alone but their sum of 90000 is refused.
    // Outside hopping mode the two values are not checked, so they cannot stop a SOCKS start.
    if (s.opts.hopping_pt && (m > hop::kMaxHopSeconds || j > hop::kMaxHopSeconds || m + j > hop::kMaxHopSeconds))
        return ErrHopPauseTooLong();
    // No check on either part: a bad host or port is the mode's error, when it listens.
    s.socks_addr = base::join_host_port(s.opts.socks_host, s.opts.socks_port);
    return s;
}

// Leaves draw empty, which selects the system's cryptographic random source. proxy_addr gets the
// same joined address that SOCKS mode would listen on.
client::HoppingConfig hopping_config(const Startup& s) {
    client::HoppingConfig c;
    c.carrier = s.opts.carrier;
    c.proxy_addr = s.socks_addr;
    c.remotes = s.remotes;
    c.certs = s.certs;
    c.port_seed = s.opts.port_seed;
    c.port_count = s.opts.port_count;
    c.min_hop_seconds = s.opts.min_hop_seconds;
    c.hop_jitter = s.opts.hop_jitter;
    return c;
}

}  // namespace cmd
