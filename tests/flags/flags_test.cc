/*
 * Parses argument lists with one flag set that has an option of every kind, then compares the
 * bound variables, the leftover words, the error text and the printed output exactly. The tables
 * feed check, which builds a new Fixture for each case, so neither values nor output carry over
 * between cases. A success is compared as a whole Vals, so an option that changes a neighbour's
 * variable fails too. A failure is compared by text and output alone; the values after one are
 * looked at in FailureKeepsEarlierValues. The last tests cover the identity of the help error and
 * the layout of the listing.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// One option of every kind, with zero and non-zero defaults, so the listing
// shows each of its rules once.
struct Vals {
    // These initialisers repeat the defaults registered in Fixture and have to change together
    // with them: check starts from a plain Vals as the expected result and applies only the case's
    // edit.
    bool b = false;
    bool flag = true;
    std::string s;
    std::string name = "x";
    int64_t n = 0;
    uint64_t u = 7;
    // Compares every member, so a field added here takes part in each success check without
    // further work.
    bool operator==(const Vals&) const = default;
};

// The flag set gets pointers into v and a callback that captures this, so a Fixture has to stay
// where it was built. v and out are declared before fs, which means they are destroyed after it.
struct Fixture {
    Vals v;
    std::string out;
    base::FlagSet fs{"prog"};
    Fixture() {
        // Appends, so the comparisons see the joined text however many pieces the flag set prints
        // it in.
        fs.set_output([this](std::string_view t) { out.append(t); });
        fs.bool_var(&v.b, "b", false, "a short boolean");
        fs.bool_var(&v.flag, "flag", true, "a boolean that defaults to true");
        fs.string_var(&v.s, "s", "", "first line\nsecond line");
        fs.string_var(&v.name, "name", "x", "a text");
        fs.int64_var(&v.n, "n", 0, "a signed number");
        fs.uint64_var(&v.u, "u", 7, "an unsigned number");
    }
};

// A case with an error leaves want and rest unused, because check compares them only after a
// successful parse.
struct Case {
    Args args;
    std::function<void(Vals&)> want;  // applied to the defaults; empty: defaults
    std::string err;                  // exact text; empty: no error
    Args rest = {};
};

// For {"-b", "false", "-n", "3"} the expected Vals has b true and n still 0, and the other three
// words must be left in args().
void check(const Case& c) {
    // The assertions sit in this shared helper, so the trace is what tells which table row failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    base::Error err = f.fs.parse(c.args);
    if (c.err.empty()) {
        // A fatal assertion returns from this function only; the caller's loop still goes on to
        // its next case.
        ASSERT_FALSE(err) << err.text();
        Vals want;
        if (c.want) c.want(want);
        EXPECT_TRUE(f.v == want);
        EXPECT_EQ(f.fs.args(), c.rest);
        EXPECT_EQ(f.out, "");
        return;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.err);
    // Every failure prints its message and then the listing; help only the listing.
    if (base::is(err, base::ErrHelp())) EXPECT_EQ(f.out, f.fs.usage());
    else EXPECT_EQ(f.out, c.err + "\n" + f.fs.usage());
}

// Parsing goes left to right and stops at the first word that is not an option. "-" and "" are
// such words and stay in the rest, while the first "--" is consumed: {"-b", "--", "--", "x"}
// leaves {"--", "x"}. Errors about a named option print it with one dash even when two were given,
// but a syntax error quotes the argument as written.
TEST(FlagSet, Syntax) {
    const Case cases[] = {
        {{}, {}, ""},
        {{"-b"}, [](Vals& v) { v.b = true; }, ""},
        {{"--b"}, [](Vals& v) { v.b = true; }, ""},
        {{"-flag=false"}, [](Vals& v) { v.flag = false; }, ""},
        {{"--flag=0", "-flag"}, [](Vals& v) { v.flag = true; }, ""},
        // A boolean never takes the next argument: "false" is a word and ends parsing.
        {{"-b", "false", "-n", "3"}, [](Vals& v) { v.b = true; }, "", {"false", "-n", "3"}},
        {{"-s", "x"}, [](Vals& v) { v.s = "x"; }, ""},
        {{"-s=x"}, [](Vals& v) { v.s = "x"; }, ""},
        {{"--s=a=b"}, [](Vals& v) { v.s = "a=b"; }, ""},
        {{"-name="}, [](Vals& v) { v.name = ""; }, ""},
        // The next argument is the value even when it looks like an option.
        {{"-s", "-b"}, [](Vals& v) { v.s = "-b"; }, ""},
        {{"-s", "--"}, [](Vals& v) { v.s = "--"; }, ""},
        {{"-s=x", "-n", "1", "-s", "y", "-n=2"}, [](Vals& v) { v.s = "y", v.n = 2; }, ""},
        {{"-n", "5", "word", "-b"}, [](Vals& v) { v.n = 5; }, "", {"word", "-b"}},
        {{"--", "-b"}, {}, "", {"-b"}},
        {{"-b", "--", "--", "x"}, [](Vals& v) { v.b = true; }, "", {"--", "x"}},
        {{"-", "-b"}, {}, "", {"-", "-b"}},
        {{""}, {}, "", {""}},
        {{"-s"}, {}, "flag needs an argument: -s"},
        {{"-b", "--u"}, {}, "flag needs an argument: -u"},
        {{"---b"}, {}, "bad flag syntax: ---b"},
        {{"-=b"}, {}, "bad flag syntax: -=b"},
        {{"--=x"}, {}, "bad flag syntax: --=x"},
        {{"-x"}, {}, "flag provided but not defined: -x"},
        {{"--x=1", "-b"}, {}, "flag provided but not defined: -x"},
        {{"-B"}, {}, "flag provided but not defined: -B"},
        {{"-b=yes"}, {}, "invalid boolean value \"yes\" for -b: parse error"},
        {{"-flag="}, {}, "invalid boolean value \"\" for -flag: parse error"},
        {{"-b=\"1\""}, {}, "invalid boolean value \"\\\"1\\\"\" for -b: parse error"},
        // help and h are help requests only because neither is defined here.
        {{"-help"}, {}, "flag: help requested"},
        {{"--help"}, {}, "flag: help requested"},
        {{"-help=1"}, {}, "flag: help requested"},
        {{"--help=no", "-b"}, {}, "flag: help requested"},
        {{"-h"}, {}, "flag: help requested"},
        {{"-b", "word", "-help"}, [](Vals& v) { v.b = true; }, "", {"word", "-help"}},
    };
    for (const Case& c : cases) check(c);
}

TEST(FlagSet, BooleanValues) {
    // b starts out false, so only a value that was really parsed as true can make these pass.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        check({{std::string("-b=") + t}, [](Vals& v) { v.b = true; }, ""});
    // Uses -flag, whose default is true; with -b an ignored value would look just like a parsed
    // false.
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        check({{std::string("-flag=") + f}, [](Vals& v) { v.flag = false; }, ""});
    // Neither free mixing of case nor surrounding spaces is accepted.
    for (const char* bad : {"tRUE", "yes", "on", "2", " true", "true "})
        check(
            {{std::string("-b=") + bad}, {}, "invalid boolean value \"" + std::string(bad) + "\" for -b: parse error"});
}

struct NumCase {
    std::string text;
    int64_t value;     // when `fail` is empty
    std::string fail;  // "parse error" or "value out of range"
};

// The prefix picks the base, and a bare leading zero means octal: "017" is 1*8+7 = 15, while "08"
// fails because 8 is no octal digit. An underscore may stand between digits or right after a
// prefix, as in "0x_ff", but not first, last or doubled. The negative range reaches one further
// than the positive one, so 9223372036854775808 is accepted only with a minus sign.
TEST(FlagSet, SignedNumbers) {
    const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    const NumCase cases[] = {
        {"0", 0, ""},
        {"42", 42, ""},
        {"+5", 5, ""},
        {"-5", -5, ""},
        {"0x10", 16, ""},
        {"0X1f", 31, ""},
        {"-0x10", -16, ""},
        {"0o17", 15, ""},
        {"0O17", 15, ""},
        {"017", 15, ""},
        {"0b101", 5, ""},
        {"0B11", 3, ""},
        {"00", 0, ""},
        {"1_000", 1000, ""},
        {"0x_ff", 255, ""},
        {"0_7", 7, ""},
        {"0b1_0", 2, ""},
        {"-1_0", -10, ""},
        {"9223372036854775807", max, ""},
        {"-9223372036854775808", min, ""},
        {"0x7fffffffffffffff", max, ""},
        {"-0x8000000000000000", min, ""},
        {"", 0, "parse error"},
        {"-", 0, "parse error"},
        {"+", 0, "parse error"},
        {"abc", 0, "parse error"},
        {"08", 0, "parse error"},
        {"0x", 0, "parse error"},
        {"0b", 0, "parse error"},
        {"0o", 0, "parse error"},
        {"0b2", 0, "parse error"},
        {"0x1g", 0, "parse error"},
        {"1 ", 0, "parse error"},
        {" 1", 0, "parse error"},
        {"--5", 0, "parse error"},
        {"+-5", 0, "parse error"},
        {"1.5", 0, "parse error"},
        {"1e3", 0, "parse error"},
        {"_1", 0, "parse error"},
        {"1_", 0, "parse error"},
        {"1__0", 0, "parse error"},
        {"0x_", 0, "parse error"},
        {"-_1", 0, "parse error"},
        {"9223372036854775808", 0, "value out of range"},
        {"-9223372036854775809", 0, "value out of range"},
        {"0x8000000000000000", 0, "value out of range"},
        {"18446744073709551616", 0, "value out of range"},
        // Overflow is found digit by digit, before the character that would not parse.
        {"99999999999999999999x", 0, "value out of range"},
        {"99999999999999999999_", 0, "value out of range"},
    };
    for (const NumCase& c : cases) {
        if (c.fail.empty()) {
            // The value is an argument of its own here, so "-5" also shows that a leading dash
            // does not turn it into an option. The failures below use the "=" form, which lets the
            // empty text arrive as a value.
            check({{"-n", c.text}, [&](Vals& v) { v.n = c.value; }, ""});
        } else {
            check({{"-n=" + c.text}, {}, "invalid value \"" + c.text + "\" for flag -n: " + c.fail});
        }
    }
}

// No sign is accepted, not even in "+1" or "-0". The limits are checked in several bases: octal 1
// followed by 21 sevens is 1+63 = 64 one bits, the maximum, and binary 1 followed by 64 zeros is
// 2^64, one too many.
TEST(FlagSet, UnsignedNumbers) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const struct {
        std::string text;
        uint64_t value;
        std::string fail;
    } cases[] = {
        {"0", 0, ""},
        {"100", 100, ""},
        {"0x10", 16, ""},
        {"010", 8, ""},
        {"0b1111_0000", 240, ""},
        {"18446744073709551615", max, ""},
        {"0xffffffffffffffff", max, ""},
        {"0o1777777777777777777777", max, ""},
        {"-1", 0, "parse error"},
        {"-0", 0, "parse error"},
        {"+1", 0, "parse error"},
        {"1_", 0, "parse error"},
        {"18446744073709551616", 0, "value out of range"},
        {"0x10000000000000000", 0, "value out of range"},
        {"0o2000000000000000000000", 0, "value out of range"},
        {"0b1" + std::string(64, '0'), 0, "value out of range"},
    };
    for (const auto& c : cases) {
        if (c.fail.empty()) {
            check({{"--u", c.text}, [&](Vals& v) { v.u = c.value; }, ""});
        } else {
            // "-1" is consumed as the value of -u, so the error is about a bad number and not
            // about an undefined option named 1.
            check({{"-u", c.text}, {}, "invalid value \"" + c.text + "\" for flag -u: " + c.fail});
        }
    }
}

// The flag set refuses bad values without touching the bound variable.
TEST(FlagSet, FailureKeepsEarlierValues) {
    Fixture f;
    // Options take effect as they are reached and are not rolled back: n becomes 3, "-1" is
    // refused for u, and parsing stops before s is seen.
    base::Error err = f.fs.parse({"-n", "3", "-u", "-1", "-s", "late"});
    ASSERT_TRUE(err);
    EXPECT_EQ(f.v.n, 3);
    EXPECT_EQ(f.v.u, 7u);
    EXPECT_EQ(f.v.s, "");
}

TEST(FlagSet, HelpIsTheNamedError) {
    Fixture f;
    base::Error err = f.fs.parse({"--help"});
    EXPECT_TRUE(base::is(err, base::ErrHelp()));
    // Wrapping changes the text but keeps the identity, so a caller that adds context can still
    // tell a help request from a mistake.
    EXPECT_TRUE(base::is(base::wrapf(err, "error parsing flags: {}", err), base::ErrHelp()));
    // Same text, different error: identity, not the message, is what matters.
    EXPECT_FALSE(base::is(base::Error::make("flag: help requested"), base::ErrHelp()));
}

// Options are listed by name, not in the order they were registered. A default of false, zero or
// empty text is left out, and a text default is quoted. The one-letter boolean has its description
// on the same line; the others put it on an indented line below, and each further line of it gets
// the same indent.
TEST(FlagSet, Listing) {
    Fixture f;
    EXPECT_EQ(f.fs.usage(),
              "Usage of prog:\n"
              "  -b\ta short boolean\n"
              "  -flag\n"
              "    \ta boolean that defaults to true (default true)\n"
              "  -n int\n"
              "    \ta signed number\n"
              "  -name string\n"
              "    \ta text (default \"x\")\n"
              "  -s string\n"
              "    \tfirst line\n"
              "    \tsecond line\n"
              "  -u uint\n"
              "    \tan unsigned number (default 7)\n");

    // No name: no "of"; defaults that need quoting get Go's escapes.
    base::FlagSet anon("");
    // This set is only listed, never parsed; the defaults shown come from the arguments of the
    // calls below.
    std::string s;
    int64_t n;
    bool b;
    anon.string_var(&s, "q", "say \"hi\"\t", "quoted");
    anon.int64_var(&n, "i", -3, "negative");
    // Registered last but listed first, because 'Z' comes before 'i' and 'q' in byte order.
    anon.bool_var(&b, "Z", false, "upper case sorts first");
    EXPECT_EQ(anon.usage(),
              "Usage:\n"
              "  -Z\tupper case sorts first\n"
              "  -i int\n"
              "    \tnegative (default -3)\n"
              "  -q string\n"
              "    \tquoted (default \"say \\\"hi\\\"\\t\")\n");
}

}  // namespace
