/*
 * Parses command-line options into variables the caller owns. The *_var methods write the default
 * and record the target pointer, kind and help text through define(); parse() then copies the
 * arguments and calls parse_one() until it reports the end or an error. Flags must be defined
 * before parse(), and their targets must still exist then. Options are consumed from the front of
 * args_, so the words after them are left there.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/log.h"
#include "base/text.h"

namespace base {

const Error& ErrHelp() {
    static const Error& e = named_error(Error::make("flag: help requested"));
    return e;
}

namespace {

// The two reasons a number is refused; the flag set reports these texts.
enum class NumFail { kNone, kSyntax, kRange };

const char* num_fail_text(NumFail f) { return f == NumFail::kSyntax ? "parse error" : "value out of range"; }

// Sets bit 0x20, so 'X' gives 'x' and digits stay as they are. Other characters may change, but
// only letters land in 'a' to 'z', so the range tests below hold.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix, as in Go's
// integer literals. `s` carries no sign.
bool underscores_ok(std::string_view s) {
    // Holds the kind of the last character: "0x_1f" passes because the prefix counts as a digit,
    // "1__0" stops at the second underscore, "_1" at the first, and "1_" fails at the final
    // return.
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
    size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); i++) {
        char c = s[i];
        if (('0' <= c && c <= '9') || (hex && 'a' <= lower(c) && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// An unsigned integer literal with its base taken from the prefix. Digits are
// checked before overflow, one at a time, so "99999999999999999999x" is out of
// range while "9x" is a syntax error, as users of the Go tools see it.
NumFail parse_uint(std::string_view s, uint64_t& out) {
    if (s.empty()) return NumFail::kSyntax;
    std::string_view whole = s;
    unsigned base = 10;
    // A plain leading 0 means octal: "010" is 8 and "08" is refused. "0x" is too short for the hex
    // branch, so its 'x' fails as an octal digit; "0" leaves no digits and yields 0.
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
        else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
        else if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
        else base = 8, s.remove_prefix(1);
    }
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const uint64_t cutoff = max / base + 1;  // the smallest n for which n*base overflows
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if ('0' <= c && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if ('a' <= lower(c) && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return NumFail::kSyntax;
        }
        if (d >= base) return NumFail::kSyntax;
        // Tested before multiplying. In base 10 the cutoff is 1844674407370955162, and ten times
        // that no longer fits in 64 bits.
        if (n >= cutoff) return NumFail::kRange;
        n *= base;
        uint64_t n1 = n + d;
        // The product fits but the sum may wrap: for 18446744073709551616, adding 6 to
        // 18446744073709551610 gives 0, which is less than n.
        if (n1 < n) return NumFail::kRange;
        n = n1;
    }
    if (underscores && !underscores_ok(whole)) return NumFail::kSyntax;
    out = n;
    return NumFail::kNone;
}

// One sign is stripped here, so "-" and "+-5" are refused by parse_uint. out is written only on
// success.
NumFail parse_int(std::string_view s, int64_t& out) {
    if (s.empty()) return NumFail::kSyntax;
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    uint64_t un = 0;
    NumFail f = parse_uint(s, un);
    if (f == NumFail::kSyntax) return f;
    // 2^63 itself is allowed only with a minus sign: "-9223372036854775808" passes and
    // "9223372036854775808" is out of range.
    const uint64_t cutoff = uint64_t{1} << 63;
    if (f == NumFail::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) return NumFail::kRange;
    // -2^63 has no positive counterpart; go through the unsigned negation.
    out = neg ? static_cast<int64_t>(~un + 1) : static_cast<int64_t>(un);
    return NumFail::kNone;
}

// Exact spellings only: "tRUE" and "yes" are refused, and out is then left alone.
bool parse_bool(std::string_view s, bool& out) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return out = true, true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return out = false, true;
    return false;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(Kind kind, void* p, std::string_view name, std::string def_value, std::string_view usage) {
    if (formal_.count(name)) {
        die(fmt::format("{} flag redefined: {}", name_, name));
    }
    formal_.emplace(std::string(name), Flag{kind, p, std::string(usage), std::move(def_value)});
}

// Like the other *_var methods, stores the default at once, so a flag absent from the command line
// leaves it in place.
void FlagSet::bool_var(bool* p, std::string_view name, bool value, std::string_view usage) {
    *p = value;
    define(Kind::kBool, p, name, value ? "true" : "false", usage);
}

void FlagSet::string_var(std::string* p, std::string_view name, std::string_view value, std::string_view usage) {
    *p = std::string(value);
    define(Kind::kString, p, name, std::string(value), usage);
}

void FlagSet::int64_var(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
    *p = value;
    define(Kind::kInt64, p, name, std::to_string(value), usage);
}

void FlagSet::uint64_var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage) {
    *p = value;
    define(Kind::kUint64, p, name, std::to_string(value), usage);
}

void FlagSet::print(std::string_view text) const {
    if (out_) {
        out_(text);
        return;
    }
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the loop goes on from where it stopped; an
    // interrupted call is retried, and other failures drop the rest.
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string FlagSet::usage() const {
    std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
    for (const auto& [name, flag] : formal_) {
        std::string entry = "  -" + name;
        switch (flag.kind) {
            case Kind::kBool: break;
            case Kind::kString: entry += " string"; break;
            case Kind::kInt64: entry += " int"; break;
            case Kind::kUint64: entry += " uint"; break;
        }
        // A one-letter boolean keeps its help on the same line.
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        for (char c : flag.usage) {
            if (c == '\n') entry += "\n    \t";
            else entry.push_back(c);
        }
        const std::string zero = flag.kind == Kind::kBool ? "false" : flag.kind == Kind::kString ? "" : "0";
        if (flag.def_value != zero) {
            if (flag.kind == Kind::kString) entry += fmt::format(" (default {})", quote(flag.def_value));
            else entry += fmt::format(" (default {})", flag.def_value);
        }
        out += entry;
        out.push_back('\n');
    }
    return out;
}

Error FlagSet::fail(std::string message) {
    print(message + "\n");
    print(usage());
    return Error::make(std::move(message));
}

// Returns true when one flag was stored and another round is due. False means stop: with err set
// after a refusal or a help request, without it at the first word, after "--" or when the
// arguments run out.
bool FlagSet::parse_one(Error& err) {
    if (args_.empty()) return false;
    // A copy, since the erase below destroys the string it comes from.
    const std::string s = args_.front();
    if (s.size() < 2 || s[0] != '-') return false;  // a word, or "-" alone
    size_t dashes = 1;
    if (s[1] == '-') {
        dashes = 2;
        if (s.size() == 2) {  // "--" ends the options and is consumed
            args_.erase(args_.begin());
            return false;
        }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        err = fail("bad flag syntax: " + s);
        return false;
    }
    args_.erase(args_.begin());

    bool has_value = false;
    std::string value;
    // Splits at the first '=' only: "-a=b=c" gives the name "a" and the value "b=c".
    if (size_t eq = name.find('='); eq != std::string::npos) {  // never at 0: refused above
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
    }

    auto it = formal_.find(name);
    // The built-in help answers only when the name is undefined, so a program's own "h" or "help"
    // flag takes precedence.
    if (it == formal_.end()) {
        if (name == "help" || name == "h") {
            print(usage());
            err = ErrHelp();
            return false;
        }
        err = fail("flag provided but not defined: -" + name);
        return false;
    }
    Flag& flag = it->second;

    // A boolean does not take the next argument: "-v false" sets v to true, and "false" becomes
    // the word that ends the options.
    if (flag.kind == Kind::kBool) {
        bool v = true;
        if (has_value && !parse_bool(value, v)) {
            err = fail(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
            return false;
        }
        *static_cast<bool*>(flag.target) = v;
        return true;
    }

    // The next argument is taken even when it starts with a dash, so "-n -5" reads -5. "-n="
    // already has a value, an empty one, which a string accepts and a number refuses as a parse
    // error.
    if (!has_value && !args_.empty()) {
        value = args_.front();
        args_.erase(args_.begin());
        has_value = true;
    }
    if (!has_value) {
        err = fail("flag needs an argument: -" + name);
        return false;
    }
    NumFail f = NumFail::kNone;
    switch (flag.kind) {
        case Kind::kString: *static_cast<std::string*>(flag.target) = value; break;
        case Kind::kInt64: {
            int64_t v = 0;
            if ((f = parse_int(value, v)) == NumFail::kNone) *static_cast<int64_t*>(flag.target) = v;
            break;
        }
        case Kind::kUint64: {
            uint64_t v = 0;
            if ((f = parse_uint(value, v)) == NumFail::kNone) *static_cast<uint64_t*>(flag.target) = v;
            break;
        }
        case Kind::kBool: break;
    }
    if (f != NumFail::kNone) {
        err = fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, num_fail_text(f)));
        return false;
    }
    return true;
}

// Stops at the first error; flags parsed before it keep the values already stored in their
// targets.
Error FlagSet::parse(const std::vector<std::string>& arguments) {
    args_ = arguments;
    Error err;
    while (parse_one(err)) {
    }
    return err;
}

}  // namespace base
