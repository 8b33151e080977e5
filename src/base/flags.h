// A command-line flag set with the syntax our users already type: Go's flag
// package. One or two dashes, "-name value" or "-name=value", booleans only
// in the "=" form, Go integer literals (0x, 0o, 0, 0b, underscores), the last
// repeat wins, parsing stops at the first non-option or after "--", and the
// usage listing and failure messages are the ones those users know.
//
// Failures are handed back as errors: the set prints its message and the
// listing on its output, but never ends the process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// "flag: help requested": -help or --help was given and help is not a
// defined option.
const Error& ErrHelp();

class FlagSet {
public:
    // Receives everything the set prints (messages and the listing).
    using Output = std::function<void(std::string_view)>;

    // `name` is the program's invocation name, shown in the listing.
    explicit FlagSet(std::string name);

    // Each option writes its default into *p at once and its parsed value
    // later; defining a name twice is a programming error and aborts.
    void bool_var(bool* p, std::string_view name, bool value, std::string_view usage);
    void string_var(std::string* p, std::string_view name, std::string_view value, std::string_view usage);
    void int64_var(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
    void uint64_var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);

    // Parses the arguments after argument zero. On a failure the message and
    // the listing go to the output and the same message comes back as the
    // error; a help request prints only the listing and returns ErrHelp().
    Error parse(const std::vector<std::string>& arguments);

    // The arguments left after parsing stopped (a non-option and everything
    // after it, or what followed "--").
    const std::vector<std::string>& args() const { return args_; }

    // The whole listing, "Usage of NAME:" and one entry per option.
    std::string usage() const;

    // Defaults to standard error.
    void set_output(Output out) { out_ = std::move(out); }

private:
    enum class Kind { kBool, kString, kInt64, kUint64 };
    struct Flag {
        Kind kind;
        void* target;
        std::string usage;
        std::string def_value;  // the default's text form
    };

    void define(Kind kind, void* p, std::string_view name, std::string def_value, std::string_view usage);
    // Parses one option; false with no error when parsing should stop.
    bool parse_one(Error& err);
    Error fail(std::string message);
    void print(std::string_view text) const;

    std::string name_;
    std::map<std::string, Flag, std::less<>> formal_;  // byte order, as the listing wants
    std::vector<std::string> args_;
    Output out_;
};

}  // namespace base
