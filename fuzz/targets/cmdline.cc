// The command line, one argument per NUL-separated piece of the input. A
// flag error must be printed as it is returned; what parses must parse to
// the same options again when written back in the canonical -name=value form.
#include <string>
#include <vector>

#include "cmd/client/options.h"
#include "drive.h"

namespace {

std::vector<std::string> canonical(const cmd::Options& o) {
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return {"corvane-client",
            "-kcp=" + b(o.carrier == bridge::Carrier::kKcp),
            "-v=" + b(o.verbose),
            "-h=" + b(o.hopping_pt),
            "-c=" + o.obfs4_certs,
            "-r=" + o.obfs4_remotes,
            "-rp=" + o.obfs4_remote_port,
            "-pc=" + std::to_string(o.port_count),
            "-ps=" + std::to_string(o.port_seed),
            "-m=" + std::to_string(o.min_hop_seconds),
            "-j=" + std::to_string(o.hop_jitter),
            "-p=" + o.socks_port,
            "-i=" + o.socks_host};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> argv{"corvane-client"};
    std::string arg;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            argv.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(static_cast<char>(data[i]));
        }
    }
    if (!arg.empty()) argv.push_back(arg);

    std::string printed;
    auto got = cmd::prepare(argv, [&](std::string_view t) { printed.append(t); });
    if (!got.ok()) {
        const auto& text = got.error().text();
        // Errors found after the flags parsed print nothing of the listing.
        if (base::is(got.error(), cmd::ErrCountMismatch()) || base::is(got.error(), cmd::ErrHopPauseTooLong())) {
            FUZZ_CHECK(printed.empty());
            return 0;
        }
        const std::string prefix = "error parsing flags: ";
        FUZZ_CHECK(text.compare(0, prefix.size(), prefix) == 0);
        // The listing always follows; a failure message comes first, on its own line.
        FUZZ_CHECK(printed.find("Usage of corvane-client:") != std::string::npos);
        if (!base::is(got.error(), base::ErrHelp())) {
            const std::string message = text.substr(prefix.size());
            FUZZ_CHECK(printed.rfind(message + "\n", 0) == 0);
        }
        return 0;
    }
    FUZZ_CHECK(printed.empty());
    FUZZ_CHECK(got->remotes.size() == got->certs.size());

    auto again = cmd::parse_options(canonical(got->opts), [](std::string_view) {});
    FUZZ_CHECK(again.ok());
    const auto &x = got->opts, &y = again.value();
    FUZZ_CHECK(x.carrier == y.carrier && x.verbose == y.verbose && x.hopping_pt == y.hopping_pt);
    FUZZ_CHECK(x.obfs4_certs == y.obfs4_certs && x.obfs4_remotes == y.obfs4_remotes &&
               x.obfs4_remote_port == y.obfs4_remote_port);
    FUZZ_CHECK(x.port_count == y.port_count && x.port_seed == y.port_seed);
    FUZZ_CHECK(x.min_hop_seconds == y.min_hop_seconds && x.hop_jitter == y.hop_jitter);
    FUZZ_CHECK(x.socks_port == y.socks_port && x.socks_host == y.socks_host);
    return 0;
}
