#include "cmd/client/options.h"

#include "base/text.h"

namespace cmd {

const base::Error& ErrCountMismatch() {
    static const base::Error& e = base::named_error(base::Error::New("number of obfs4 remotes must match number of obfs4 certs"));
    return e;
}

namespace {

// Defines the options on `fs`, bound to the fields of `o`; -kcp to `kcp`,
// which becomes o.carrier once parsed.
void defineOptions(base::FlagSet& fs, Options& o, bool& kcp) {
    fs.BoolVar(&kcp, "kcp", false, "Enable KCP mode");
    fs.BoolVar(&o.verbose, "v", false, "Enable verbose logging");
    fs.BoolVar(&o.hoppingPT, "h", false, "Connect with openvpn over udp in hopping mode");
    fs.StringVar(&o.obfs4Certs, "c", "",
                 "The remote obfs4 certificates separated by commas. If hopping is not enabled only the first cert "
                 "will be used");
    fs.StringVar(&o.obfs4Remotes, "r", "",
                 "The remote obfs4 endpoint ips (no port) separated by commas. If hopping is not enabled only the "
                 "first cert will be used");
    fs.StringVar(&o.obfs4RemotePort, "rp", "", "The remote obfs4 endpoint port to use. Only applicable to NON-hopping");
    fs.Uint64Var(&o.portCount, "pc", 100, "The number of ports to try for each remote. Only applicable to hopping");
    fs.Int64Var(&o.portSeed, "ps", 1, "The random seed to generate ports from. Only applicable to hopping");
    fs.Uint64Var(&o.minHopSeconds, "m", 5,
                 "The minimun number of seconds to wait before hopping. Only applicable to hopping");
    fs.Uint64Var(&o.hopJitter, "j", 5,
                 "A random range to wait (on top of the minimum) seconds before hopping. Only applicable to hopping");
    fs.StringVar(&o.socksPort, "p", "8080", "The port for the local socks5 proxy (default: 8080)");
    fs.StringVar(&o.socksHost, "i", "127.0.0.1", "The host for the local socks5 proxy (default: localhost)");
}

}  // namespace

base::Result<Options> parseOptions(const std::vector<std::string>& argv, base::FlagSet::Output out) {
    base::FlagSet fs(argv.empty() ? std::string() : argv[0]);
    if (out) fs.SetOutput(std::move(out));
    Options o;
    bool kcp = false;
    defineOptions(fs, o, kcp);
    std::vector<std::string> args;
    if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
    if (base::Error err = fs.Parse(args)) return err;
    o.carrier = kcp ? bridge::Carrier::kKcp : bridge::Carrier::kTcp;
    return o;
}

base::Result<Startup> prepare(const std::vector<std::string>& argv, base::FlagSet::Output out) {
    auto parsed = parseOptions(argv, std::move(out));
    if (!parsed.ok()) return base::Wrapf(parsed.error(), "error parsing flags: {}", parsed.error());
    Startup s;
    s.opts = std::move(parsed).value();
    s.remotes = base::split(s.opts.obfs4Remotes, ',');
    s.certs = base::split(s.opts.obfs4Certs, ',');
    if (s.remotes.size() != s.certs.size()) return ErrCountMismatch();
    // No check on either part: a bad host or port is the mode's error, when it listens.
    s.socksAddr = base::join_host_port(s.opts.socksHost, s.opts.socksPort);
    return s;
}

client::HoppingConfig hoppingConfig(const Startup& s) {
    client::HoppingConfig c;
    c.carrier = s.opts.carrier;
    c.ProxyAddr = s.socksAddr;
    c.Remotes = s.remotes;
    c.Certs = s.certs;
    c.PortSeed = s.opts.portSeed;
    c.PortCount = s.opts.portCount;
    c.MinHopSeconds = s.opts.minHopSeconds;
    c.HopJitter = s.opts.hopJitter;
    return c;
}

}  // namespace cmd
