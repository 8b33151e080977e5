// The command line: the port list against the client's own, and the
// refusals of flags that make no run.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/hop_config.h"
#include "socks_e2e/chain.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

struct Run {
    std::optional<int> status;
    std::string out, err;
};

Run run(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::build_path("corvane-server"));
    testsupport::Process p(args);
    Run r;
    r.status = p.wait_exit(10s);
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

TEST(Ports, TheClientsPortsEachOnceInItsOrder) {
    struct Row {
        int64_t seed;
        uint64_t count;
    };
    for (const Row& row : {Row{1, 100}, Row{-7, 10}, Row{123456789, 1}, Row{42, 2000}}) {
        SCOPED_TRACE("seed " + std::to_string(row.seed) + " count " + std::to_string(row.count));
        auto r = run({"ports", "-ps", std::to_string(row.seed), "-pc", std::to_string(row.count)});
        ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
        std::vector<std::string> expected, seen;
        for (const auto& e : client::generate_obfs4_config({"192.0.2.1"}, row.seed, row.count, {"c"})) {
            std::string port = e->remote.substr(e->remote.rfind(':') + 1);
            if (std::find(expected.begin(), expected.end(), port) == expected.end()) expected.push_back(port);
        }
        std::istringstream lines(r.out);
        for (std::string l; std::getline(lines, l);) seen.push_back(l);
        EXPECT_EQ(seen, expected);
    }
}

TEST(Flags, RunsThatCannotStartEndWithStatusOne) {
    struct Row {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Row> rows = {
        {{"-l", "127.0.0.1:0"}, "one of -t and -socks is needed"},
        {{"-l", "127.0.0.1:0", "-t", "127.0.0.1:9", "-socks"}, "-t and -socks exclude each other"},
        {{"-l", ",", "-t", "127.0.0.1:9"}, "-l names no address"},
        {{"-l", "127.0.0.1:99999", "-t", "127.0.0.1:9"}, "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
        {{"-t", "127.0.0.1:9", "-hs-timeout", "0"}, "-hs-timeout must be 1 to 86400 seconds"},
        {{"-nosuch"}, "Usage of"},
        {{"ports", "-pc", "x"}, "invalid value \"x\" for flag -pc"},
        {{"-t", "127.0.0.1:9", "extra"}, "unexpected argument extra"},
        {{"-h", "-t", "127.0.0.1:1194"}, "-h needs -r, the addresses the clients' -r names"},
        {{"-h", "-r", "127.0.0.1"}, "-h relays to OpenVPN's UDP server: it needs -t HOST:PORT and takes no -socks"},
        {{"-h", "-r", "127.0.0.1", "-t", "127.0.0.1:1194", "-socks"}, "-h relays to OpenVPN's UDP server"},
        {{"-h", "-r", "203.0.113.1:443", "-t", "127.0.0.1:1194"}, "hop listen address \"203.0.113.1:443\": not an IP"},
        {{"-h", "-r", "127.0.0.1", "-t", "127.0.0.1"}, "cannot resolve UDP addr: address 127.0.0.1: missing port"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.says);
        socke2e::TempDir dir;
        auto args = row.args;
        // The subcommand must come first; a run gets a state of its own.
        if (args.front() != "ports") args.insert(args.begin(), {"-state", dir.file("s.json")});
        auto r = run(args);
        EXPECT_EQ(r.status, std::optional<int>(1));
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
}

}  // namespace
