// The program as its users run it: argument vectors in, standard error,
// standard output and exit status out.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmdline/child.h"
#include "cmdline/listing.h"

namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

const std::string kProgram = CORVANE_CLIENT_PATH;
// A well-formed certificate: 70 base64 characters, 52 zero bytes.
const std::string kCert(70, 'A');

cmdtest::Run client(Args args) {
    args.insert(args.begin(), kProgram);
    return cmdtest::run(args);
}

// SOCKS mode with a valid certificate serves until interrupted: wait for its
// start line, see that it keeps running, then send the SIGINT that ends it.
cmdtest::Run serve_then_interrupt(Args args) {
    args.insert(args.begin(), kProgram);
    cmdtest::Child c(args);
    cmdtest::Run r;
    if (c.wait_stderr("[+] Starting socks5 proxy at ", std::chrono::seconds(10)) &&
        c.still_running_after(std::chrono::milliseconds(300)))
        c.signal(SIGINT);
    r.exit = c.finish(std::chrono::seconds(10));
    r.out = std::move(c.out);
    r.err = std::move(c.err);
    return r;
}

struct Case {
    const char* what;
    Args args;
    std::string raw;   // what stderr starts with before any log line (flag messages, listing)
    Lines head;        // the first log lines
    std::string last;  // the last log line: the fatal one, or "" (the "STOPPED" event) when it serves
    bool mode_lines;   // the mode may log lines of its own between head and last
    std::string out;
    bool serves = false;  // runs until a SIGINT ends it with status 0
};

TEST(Process, EndsWithTheRightLinesAndStatus) {
    const std::string listing = cmdtest::listing(kProgram);
    const Lines serving0 = {"socksAddr: 127.0.0.1:0", "[+] Starting socks5 proxy at 127.0.0.1:0"};
    const std::string brackets_err = "listen tcp [[::1]]:1080: address [[::1]]:1080: missing port in address";
    const Case cases[] = {
        {"no arguments", {}, "", {"socksAddr: 127.0.0.1:8080"}, "cert length 0 is invalid", true, "KCP false\n"},
        {"-c alone pairs with the absent -r", {"-c", kCert, "-p", "0"}, "", serving0, "", false, "KCP false\n", true},
        {"SOCKS mode takes the first certificate",
         {"-r", "a,b", "-c", "AAAA," + kCert, "-p", "0"},
         "",
         {"socksAddr: 127.0.0.1:0"},
         "cert length 3 is invalid",
         true,
         "KCP false\n"},
        {"two certificates without -r",
         {"-c", kCert + "," + kCert},
         "",
         {},
         "number of obfs4 remotes must match number of obfs4 certs",
         false,
         ""},
        {"trailing comma in -c",
         {"-r", "127.0.0.1", "-c", kCert + ","},
         "",
         {},
         "number of obfs4 remotes must match number of obfs4 certs",
         false,
         ""},
        {"host ::1",
         {"-i", "::1", "-p", "0", "-c", kCert},
         "",
         {"socksAddr: [::1]:0", "[+] Starting socks5 proxy at [::1]:0"},
         "",
         false,
         "KCP false\n",
         true},
        {"host [::1]",
         {"-i", "[::1]", "-p", "1080", "-c", kCert},
         "",
         {"socksAddr: [[::1]]:1080", "[+] Starting socks5 proxy at [[::1]]:1080",
          "error while listening: " + brackets_err, ""},
         brackets_err,
         false,
         "KCP false\n"},
        {"-help", {"-help"}, listing, {}, "error parsing flags: flag: help requested", false, ""},
        {"--help with a value",
         {"-c", kCert, "--help=no"},
         listing,
         {},
         "error parsing flags: flag: help requested",
         false,
         ""},
        {"-pc -1",
         {"-pc", "-1"},
         "invalid value \"-1\" for flag -pc: parse error\n" + listing,
         {},
         "error parsing flags: invalid value \"-1\" for flag -pc: parse error",
         false,
         ""},
        {"three dashes",
         {"---c", "x"},
         "bad flag syntax: ---c\n" + listing,
         {},
         "error parsing flags: bad flag syntax: ---c",
         false,
         ""},
        {"a word stops parsing before -h",
         {"-p", "0", "-c", kCert, "extra", "-h", "-p", "x"},
         "",
         serving0,
         "",
         false,
         "KCP false\n",
         true},
        {"-rp and -v change nothing",
         {"-rp", "443", "-v", "-c", kCert, "-p", "0"},
         "",
         serving0,
         "",
         false,
         "KCP false\n",
         true},
        {"-kcp shows on stdout", {"-kcp", "-c", kCert, "-p", "0"}, "", serving0, "", false, "KCP true\n", true},
        {"-h with a hop pause past a day",
         {"-h", "-m", "9223372036854775807", "-c", kCert},
         "",
         {},
         "-m plus -j must be at most 86400 seconds (one day)",
         false,
         ""},
        // A port the listener cannot take is named as the fault; the
        // resolver would wrap 99999 to 34463, or blame the host for "abc".
        {"-p past 65535",
         {"-c", kCert, "-p", "65536"},
         "",
         {"socksAddr: 127.0.0.1:65536", "[+] Starting socks5 proxy at 127.0.0.1:65536",
          "error while listening: listen tcp 127.0.0.1:65536: address 65536: invalid port", ""},
         "listen tcp 127.0.0.1:65536: address 65536: invalid port",
         false,
         "KCP false\n"},
        {"-p with a word",
         {"-c", kCert, "-i", "::1", "-p", "abc"},
         "",
         {"socksAddr: [::1]:abc", "[+] Starting socks5 proxy at [::1]:abc",
          "error while listening: listen tcp [::1]:abc: address abc: invalid port", ""},
         "listen tcp [::1]:abc: address abc: invalid port",
         false,
         "KCP false\n"},
        {"-h with -p 99999",
         {"-h", "-pc", "1", "-r", "127.0.0.1", "-c", kCert, "-p", "99999"},
         "",
         {"socksAddr: 127.0.0.1:99999"},
         "cannot resolve UDP addr: address 99999: invalid port",
         true,
         ""},
        {"-h with -p -1",
         {"-h", "-pc", "1", "-r", "127.0.0.1", "-c", kCert, "-p", "-1"},
         "",
         {"socksAddr: 127.0.0.1:-1"},
         "cannot resolve UDP addr: address -1: invalid port",
         true,
         ""},
        // Hopping mode prints nothing on stdout; without endpoints it refuses to start.
        {"-h without ports",
         {"-h", "-pc", "0", "-c", kCert},
         "",
         {"socksAddr: 127.0.0.1:8080", "obfs4 endpoints: []", "Cannot start proxy server, no valid endpoints",
          "Start function ended"},
         "configuration error",
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmdtest::Run r = c.serves ? serve_then_interrupt(c.args) : client(c.args);
        ASSERT_FALSE(r.exit.timed_out) << r.err;
        EXPECT_TRUE(r.exit.exited) << r.err;
        EXPECT_EQ(r.exit.code, c.serves ? 0 : 1);
        EXPECT_EQ(r.out, c.out);
        ASSERT_EQ(r.err.substr(0, c.raw.size()), c.raw);
        std::string logged = r.err.substr(c.raw.size());
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), '\n');
        Lines lines = cmdtest::log_lines(logged);
        Lines want = c.head;
        want.push_back(c.last);
        if (c.mode_lines && lines.size() > want.size()) {
            // Keep the entry's own lines: the head and the last line.
            Lines kept(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(c.head.size()));
            kept.push_back(lines.back());
            lines = kept;
        }
        EXPECT_EQ(lines, want);
    }
}

// The seed goes through the same number parser: every spelling of 16 gives
// the same endpoint list, and it is not the default seed's list.
TEST(Process, SeedSpellings) {
    auto endpoints = [](const std::string& seed) {
        cmdtest::Run r = client({"-h", "-ps", seed, "-pc", "4", "-r", "127.0.0.1", "-c", ""});
        EXPECT_EQ(r.exit.code, 1);
        for (const std::string& line : cmdtest::log_lines(r.err))
            if (line.rfind("obfs4 endpoints: [127.0.0.1:", 0) == 0) return line;
        ADD_FAILURE() << "no endpoint line for seed " << seed << " in:\n" << r.err;
        return std::string();
    };
    const std::string sixteen = endpoints("16");
    for (const char* spelling : {"0x10", "0X10", "020", "0o20", "0b10000", "1_6", "+16"})
        EXPECT_EQ(endpoints(spelling), sixteen) << spelling;
    EXPECT_NE(endpoints("1"), sixteen);
}

// Hopping mode with a first dial that fails still starts, and runs until the
// first interrupt, which ends it with status 0.
TEST(Process, InterruptEndsHoppingWithStatusZero) {
    cmdtest::Child c({kProgram, "-h", "-r", "127.0.0.1", "-c", kCert, "-p", "0", "-pc", "1", "-m", "60"});
    ASSERT_TRUE(c.wait_stderr("obfs4 endpoints: ", std::chrono::seconds(10))) << c.err;
    EXPECT_TRUE(c.still_running_after(std::chrono::milliseconds(300))) << c.err;
    c.signal(SIGINT);
    cmdtest::Exit e = c.finish(std::chrono::seconds(10));
    ASSERT_FALSE(e.timed_out) << c.err;
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
    Lines lines = cmdtest::log_lines(c.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "socksAddr: 127.0.0.1:0");
    EXPECT_EQ(lines.back(), "Start function ended");
    EXPECT_EQ(c.out, "");
}

}  // namespace
