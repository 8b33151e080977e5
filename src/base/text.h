// Text forms that the program's messages use: short durations ("5ms", "1.5s"),
// quoted strings with escapes, host:port joining.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A duration the way people read it: "0s", "750ns", "5ms", "640ms", "1s",
// "1.5s", "2m30s", "1h0m0s".
std::string duration_text(std::chrono::nanoseconds d);

// A double-quoted string with C-style escapes for quotes, backslashes,
// control bytes and bytes that are not valid UTF-8.
std::string quote(std::string_view s);

// "host:port", or "[host]:port" when the host holds a colon.
std::string join_host_port(std::string_view host, std::string_view port);

// Splits "host:port" or "[host]:port". Returns false when the text has no port.
bool split_host_port(std::string_view hostport, std::string& host, std::string& port);

// Splits at every separator; empty pieces stay, so "" gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep);

// Lowercase hexadecimal of bytes, high nibble first.
std::string hex(const unsigned char* p, size_t n);

}  // namespace base
