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
            "-h=" + b(o.hoppingPT),
            "-c=" + o.obfs4Certs,
            "-r=" + o.obfs4Remotes,
            "-rp=" + o.obfs4RemotePort,
            "-pc=" + std::to_string(o.portCount),
            "-ps=" + std::to_string(o.portSeed),
            "-m=" + std::to_string(o.minHopSeconds),
            "-j=" + std::to_string(o.hopJitter),
            "-p=" + o.socksPort,
            "-i=" + o.socksHost};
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
        if (base::Is(got.error(), cmd::ErrCountMismatch())) {
            FUZZ_CHECK(printed.empty());
            return 0;
        }
        const std::string prefix = "error parsing flags: ";
        FUZZ_CHECK(text.compare(0, prefix.size(), prefix) == 0);
        // The listing always follows; a failure message comes first, on its own line.
        FUZZ_CHECK(printed.find("Usage of corvane-client:") != std::string::npos);
        if (!base::Is(got.error(), base::ErrHelp())) {
            const std::string message = text.substr(prefix.size());
            FUZZ_CHECK(printed.rfind(message + "\n", 0) == 0);
        }
        return 0;
    }
    FUZZ_CHECK(printed.empty());
    FUZZ_CHECK(got->remotes.size() == got->certs.size());

    auto again = cmd::parseOptions(canonical(got->opts), [](std::string_view) {});
    FUZZ_CHECK(again.ok());
    const auto &x = got->opts, &y = again.value();
    FUZZ_CHECK(x.carrier == y.carrier && x.verbose == y.verbose && x.hoppingPT == y.hoppingPT);
    FUZZ_CHECK(x.obfs4Certs == y.obfs4Certs && x.obfs4Remotes == y.obfs4Remotes && x.obfs4RemotePort == y.obfs4RemotePort);
    FUZZ_CHECK(x.portCount == y.portCount && x.portSeed == y.portSeed);
    FUZZ_CHECK(x.minHopSeconds == y.minHopSeconds && x.hopJitter == y.hopJitter);
    FUZZ_CHECK(x.socksPort == y.socksPort && x.socksHost == y.socksHost);
    return 0;
}
