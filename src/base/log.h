// The process log: standard error, each line prefixed with the local date and
// time "YYYY/MM/DD HH:MM:SS " and ended with a line break when the message has
// none. A line is written with one system call, so lines from many tasks never
// interleave.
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

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

// For a state the program can never be in: logs why and aborts, so that the
// core dump or the debugger sees the stack that got there.
[[noreturn]] void die(std::string_view why);

// Redirects the log to a file descriptor other than 2 (tests only).
void set_log_fd(int fd);

}  // namespace base
