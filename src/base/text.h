// Text forms that the program's messages use: short durations ("5ms", "1.5s"),
// quoted strings with escapes, host:port joining, endpoints.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>

#include <chrono>
#include <cstdint>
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

// Whether a listener can take `port` as given: empty (any free port) or a
// decimal number up to 65535. The resolver would take a service name, and
// the platform's wraps a larger number around 65536 without a word, so a
// listener would end up on a port nobody asked for.
bool listen_port_ok(std::string_view port);

// An endpoint as every message prints it: "1.2.3.4:80", "[::1]:80". An
// IPv4-mapped IPv6 address keeps its IPv6 form ("[::ffff:1.2.3.4]:80");
// pass it through unmapped() first where the IPv4 form is wanted.
std::string endpoint_text(const asio::ip::address& ip, uint16_t port);

template <typename Protocol>
std::string endpoint_text(const asio::ip::basic_endpoint<Protocol>& ep) {
    return endpoint_text(ep.address(), ep.port());
}

// The IPv4 address behind an IPv4-mapped IPv6 one; any other address as it is.
asio::ip::address unmapped(const asio::ip::address& ip);

template <typename Protocol>
asio::ip::basic_endpoint<Protocol> unmapped(const asio::ip::basic_endpoint<Protocol>& ep) {
    return {unmapped(ep.address()), ep.port()};
}

// Splits "host:port" or "[host]:port". Returns false when the text has no port.
bool split_host_port(std::string_view hostport, std::string& host, std::string& port);

// Splits at every separator; empty pieces stay, so "" gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep);

// Lowercase hexadecimal of bytes, high nibble first.
std::string hex(const unsigned char* p, size_t n);

}  // namespace base
