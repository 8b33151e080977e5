// The process log: standard error, each line prefixed with the local date and
// time "YYYY/MM/DD HH:MM:SS " and ended with a line break when the message has
// none. Lines are written whole and in order, one writer at a time, so lines
// from many tasks never interleave.
//
// Writing never waits for the reader of standard error: what the descriptor
// does not take at once waits in a bounded buffer that a thread of the log's
// own hands on as the reader makes room; lines that do not fit are dropped
// and counted in a later line.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace base {

// Writes one log line (or several, if the message holds line breaks) as is.
void log_line(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    log_line(fmt::format(f, std::forward<Args>(args)...));
}

// For lines that a peer can make us write once per packet. The first line of
// a `kind` is written as is; the others of that kind in the second after it
// are folded into one line, written when that second is over: the last of
// them followed by " (and N more like this in the last second)", or the last
// one alone when it was the only one.
void log_folded(std::string_view kind, std::string_view message);

// A format string as the kind of the lines made with it.
template <typename... Args>
std::string_view format_kind(fmt::format_string<Args...> f) {
    fmt::string_view v = f;
    return {v.data(), v.size()};
}

// log_folded with the format string as the kind: lines from one call site
// fold together whatever their details.
template <typename... Args>
void logf_folded(fmt::format_string<Args...> f, Args&&... args) {
    log_folded(format_kind<Args...>(f), fmt::format(f, std::forward<Args>(args)...));
}

// Writes the folded lines still waiting for their second to end, and gives
// the descriptor a short while to take what is buffered; for the moment
// before the process exits.
void flush_log();

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

// For a state the program can never be in: logs why and aborts, so that the
// core dump or the debugger sees the stack that got there.
[[noreturn]] void die(std::string_view why);

// Redirects the log to a file descriptor other than 2 (tests only).
void set_log_fd(int fd);

}  // namespace base
