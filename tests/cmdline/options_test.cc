/*
 * Calls cmd::prepare in-process with made-up argument vectors and checks the Startup or error that
 * comes back, along with the text printed for the user. The tests go through the local prepare
 * helper, which supplies the program name, so their vectors hold only what a user would type. A
 * table covers accepted values and exact error texts; the other tests cover the listing, errors
 * told apart by identity, and the step from Startup to hopping_config.
 */
#include "cmd/client/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmdline/listing.h"

namespace {

using Args = std::vector<std::string>;

struct Parsed {
    base::Result<cmd::Startup> result;
    std::string printed;  // what the flag set wrote for the user
};

// The added name takes the place of argv[0] and also shows up in the listing's "Usage of
// corvane-client:" line.
Parsed prepare(Args args) {
    args.insert(args.begin(), "corvane-client");
    Parsed p;
    // The callback appends, so text handed over in several calls is still collected whole. It
    // refers to the local p, so it must not be called once this function has returned.
    p.result = cmd::prepare(args, [&p](std::string_view t) { p.printed.append(t); });
    return p;
}

// Help has to be asked for as -help here, because -h is an option of its own.
TEST(Options, Listing) {
    Parsed p = prepare({"-help"});
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.printed, cmdtest::listing("corvane-client"));
    EXPECT_EQ(p.result.error().text(), "error parsing flags: flag: help requested");
    // The cause must still be found although the error's text carries the "error parsing flags: "
    // prefix.
    EXPECT_TRUE(base::is(p.result.error(), base::ErrHelp()));
}

// An empty err marks a row that must parse, so such a row needs a check: calling an empty
// std::function throws.
struct Case {
    Args args;
    std::function<void(const cmd::Startup&)> check;  // when it parses
    std::string err = {};                            // the fatal line otherwise
};

const std::string kPauseTooLong = "-m plus -j must be at most 86400 seconds (one day)";

TEST(Options, Values) {
    using S = const cmd::Startup&;
    // In the pause rows 86000 + 400 lands exactly on the limit and 86000 + 401 is one past it.
    // 18446744073709551615 + 1 would wrap to 0 in 64 bits and pass a plain sum check, so it is
    // tried with the large value on either flag.
    const Case cases[] = {
        {{},
         [](S s) {
             const cmd::Options& o = s.opts;
             EXPECT_EQ(o.carrier, bridge::Carrier::kTcp);
             EXPECT_FALSE(o.verbose || o.hopping_pt);
             EXPECT_EQ(o.port_count, 100u);
             EXPECT_EQ(o.port_seed, 1);
             EXPECT_EQ(o.min_hop_seconds, 5u);
             EXPECT_EQ(o.hop_jitter, 5u);
             EXPECT_EQ(s.socks_addr, "127.0.0.1:8080");
             // Absent -r and -c each still give one (empty) entry, so they pair up.
             EXPECT_EQ(s.remotes, Args{""});
             EXPECT_EQ(s.certs, Args{""});
         }},
        // -h is defined, so it picks hopping mode instead of asking for help.
        {{"-h"}, [](S s) { EXPECT_TRUE(s.opts.hopping_pt); }},
        {{"--h=false", "-kcp"},
         [](S s) {
             EXPECT_FALSE(s.opts.hopping_pt);
             EXPECT_EQ(s.opts.carrier, bridge::Carrier::kKcp);
         }},
        {{"-ps", "0x10"}, [](S s) { EXPECT_EQ(s.opts.port_seed, 16); }},
        {{"-ps=-9", "-pc", "0b11", "-m", "010", "-j", "0o7"},
         [](S s) {
             // The prefix sets the base: 0b11 is 3, 010 is octal and gives 8, 0o7 is 7.
             EXPECT_EQ(s.opts.port_seed, -9);
             EXPECT_EQ(s.opts.port_count, 3u);
             EXPECT_EQ(s.opts.min_hop_seconds, 8u);
             EXPECT_EQ(s.opts.hop_jitter, 7u);
         }},
        // Parsing stops at the word: -h after it is never seen.
        {{"-c", "x", "extra", "-h"},
         [](S s) {
             EXPECT_FALSE(s.opts.hopping_pt);
             EXPECT_EQ(s.certs, Args{"x"});
         }},
        {{"-rp", "443", "-v", "-c", "x"},
         [](S s) {
             EXPECT_EQ(s.certs, Args{"x"});
             // The 443 given to -rp must not leak into the local proxy's port.
             EXPECT_EQ(s.socks_addr, "127.0.0.1:8080");
         }},
        {{"-r", "a,,b", "-c", ",,"},
         [](S s) {
             // Empty entries count: "a,,b" and ",," both split into three and so pair up. Dropping
             // the empty ones would leave two against none.
             EXPECT_EQ(s.remotes, (Args{"a", "", "b"}));
             EXPECT_EQ(s.certs, (Args{"", "", ""}));
         }},
        {{"-r", " a , b", "-c", "x,y"},
         [](S s) {
             // Blanks around a comma stay part of the entries.
             EXPECT_EQ(s.remotes, (Args{" a ", " b"}));
         }},
        {{"-i", "::1", "-p", "1080"}, [](S s) { EXPECT_EQ(s.socks_addr, "[::1]:1080"); }},
        {{"-i", "[::1]", "-p", "1080"}, [](S s) { EXPECT_EQ(s.socks_addr, "[[::1]]:1080"); }},
        {{"-i", "localhost", "-p", "socks"}, [](S s) { EXPECT_EQ(s.socks_addr, "localhost:socks"); }},
        {{"-i", "", "-p", ""}, [](S s) { EXPECT_EQ(s.socks_addr, ":"); }},
        {{"-pc", "-1"}, {}, "error parsing flags: invalid value \"-1\" for flag -pc: parse error"},
        {{"-m", "18446744073709551616"},
         {},
         "error parsing flags: invalid value \"18446744073709551616\" for flag -m: value out of range"},
        {{"-kcp=on"}, {}, "error parsing flags: invalid boolean value \"on\" for -kcp: parse error"},
        {{"-x"}, {}, "error parsing flags: flag provided but not defined: -x"},
        {{"-c"}, {}, "error parsing flags: flag needs an argument: -c"},
        {{"--help=1"}, {}, "error parsing flags: flag: help requested"},
        {{"-c", "a,b"}, {}, "number of obfs4 remotes must match number of obfs4 certs"},
        {{"-r", "127.0.0.1", "-c", "a,"}, {}, "number of obfs4 remotes must match number of obfs4 certs"},
        {{"-r", "a,b"}, {}, "number of obfs4 remotes must match number of obfs4 certs"},
        // The hop pause is bounded to a day, the sum checked without wrapping.
        {{"-h", "-m", "86400", "-j", "0"}, [](S s) { EXPECT_EQ(s.opts.min_hop_seconds, 86400u); }},
        {{"-h", "-m", "86000", "-j", "400"}, [](S s) { EXPECT_EQ(s.opts.hop_jitter, 400u); }},
        {{"-h", "-m", "0", "-j", "0"}, [](S s) { EXPECT_EQ(s.opts.min_hop_seconds, 0u); }},
        {{"-h", "-m", "86401"}, {}, kPauseTooLong},
        {{"-h", "-m", "86000", "-j", "401"}, {}, kPauseTooLong},
        {{"-h", "-j", "86401", "-m", "0"}, {}, kPauseTooLong},
        {{"-h", "-m", "9223372036854775807"}, {}, kPauseTooLong},
        {{"-h", "-m", "18446744073709551615", "-j", "1"}, {}, kPauseTooLong},
        {{"-h", "-m", "1", "-j", "18446744073709551615"}, {}, kPauseTooLong},
        // Outside hopping mode the hop flags are read and never used.
        {{"-m", "9223372036854775807"}, [](S s) { EXPECT_EQ(s.opts.min_hop_seconds, 9223372036854775807u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed p = prepare(c.args);
        if (c.err.empty()) {
            // A failed assertion here leaves the whole test, so later rows do not run; going on
            // would read a value that is not there.
            ASSERT_TRUE(p.result.ok()) << p.result.error().text();
            EXPECT_EQ(p.printed, "");
            c.check(p.result.value());
        } else {
            ASSERT_FALSE(p.result.ok());
            EXPECT_EQ(p.result.error().text(), c.err);
        }
    }
}

TEST(Options, CountMismatchIsItsOwnError) {
    // The absent -r counts as one empty remote, which makes it one against two certificates.
    Parsed p = prepare({"-c", "a,b"});
    EXPECT_TRUE(base::is(p.result.error(), cmd::ErrCountMismatch()));
    EXPECT_EQ(p.printed, "");  // not a flag failure: no listing
}

TEST(Options, HopPauseTooLongIsItsOwnError) {
    // This value fits the number parser, so the refusal comes from the pause limit and not from a
    // range error.
    Parsed p = prepare({"-h", "-m", "9223372036854775807"});
    ASSERT_FALSE(p.result.ok());
    EXPECT_TRUE(base::is(p.result.error(), cmd::ErrHopPauseTooLong()));
    EXPECT_EQ(p.printed, "");
}

// The values differ from the defaults and the numbers from each other, so a setting that is
// dropped or swapped on the way shows up. -rp is accepted next to -h but has no check below.
TEST(Options, HoppingConfigTakesEverySetting) {
    Parsed p = prepare({"-h", "-kcp", "-i",  "::1", "-p",  "1194", "-r", "10.0.0.1,10.0.0.2",
                        "-c", "x,y",  "-ps", "-7",  "-pc", "3",    "-m", "2",
                        "-j", "9",    "-rp", "1"});
    ASSERT_TRUE(p.result.ok());
    client::HoppingConfig c = cmd::hopping_config(p.result.value());
    EXPECT_EQ(c.carrier, bridge::Carrier::kKcp);
    EXPECT_EQ(c.proxy_addr, "[::1]:1194");
    EXPECT_EQ(c.remotes, (Args{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(c.certs, (Args{"x", "y"}));
    EXPECT_EQ(c.port_seed, -7);
    EXPECT_EQ(c.port_count, 3u);
    EXPECT_EQ(c.min_hop_seconds, 2u);
    EXPECT_EQ(c.hop_jitter, 9u);
}

}  // namespace
