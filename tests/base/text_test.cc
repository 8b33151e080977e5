/*
 * Checks the text helpers of base against tables of inputs and the exact strings or verdicts they
 * must give, from durations and quoting to host, port and endpoint forms. No test opens a socket
 * or leaves state behind for another.
 */
#include "base/text.h"

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

// The largest unit that fits leads: 150s becomes 2m30s, and 3600s keeps its zero minutes and
// seconds as 1h0m0s. Below a minute a single unit carries the fraction, so 1234567us is 1.234567s.
TEST(Text, DurationText) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {
        {0ns, "0s"},       {750ns, "750ns"}, {1500ns, "1.5µs"},        {5ms, "5ms"}, {10ms, "10ms"},
        {640ms, "640ms"},  {1s, "1s"},       {1500ms, "1.5s"},         {15s, "15s"}, {150s, "2m30s"},
        {3600s, "1h0m0s"}, {-5ms, "-5ms"},   {1234567us, "1.234567s"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::duration_text(c.d), c.want) << c.d.count();
}

// Valid UTF-8 such as c3 a9 passes through, while a lone ff and control bytes without a short form
// come out as \x escapes.
TEST(Text, Quote) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "\"\""},
        {"-1", "\"-1\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\n", "\"tab\\there\\n\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"h\xc3\xa9", "\"h\xc3\xa9\""},
        {"\xff", "\"\\xff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want);
}

TEST(Text, HostPort) {
    EXPECT_EQ(base::join_host_port("127.0.0.1", "8080"), "127.0.0.1:8080");
    EXPECT_EQ(base::join_host_port("::1", "1080"), "[::1]:1080");
    // A host with a colon gets brackets even if it has them already, so callers must pass it bare.
    EXPECT_EQ(base::join_host_port("[::1]", "1080"), "[[::1]]:1080");
    EXPECT_EQ(base::join_host_port("", "1"), ":1");
    std::string h, p;
    ASSERT_TRUE(base::split_host_port("[::1]:80", h, p));
    EXPECT_EQ(h, "::1");
    EXPECT_EQ(p, "80");
    ASSERT_TRUE(base::split_host_port("localhost:8080", h, p));
    EXPECT_EQ(h, "localhost");
    EXPECT_FALSE(base::split_host_port("::1", h, p));
    EXPECT_FALSE(base::split_host_port("nohost", h, p));
}

// The resolver would read "http" as 80 and 65537 as 1; a listener takes
// neither, nor a sign, a space or a base prefix.
TEST(Text, ListenPort) {
    for (const char* ok : {"", "0", "1", "8080", "65535", "065535"}) EXPECT_TRUE(base::listen_port_ok(ok)) << ok;
    // 4294967377 is 2^32 + 81 and 18446744073709551696 is 2^64 + 80: a value that wrapped at 32 or
    // 64 bits would look like port 81 or 80 and pass.
    for (const char* bad : {"65536", "99999", "4294967377", "18446744073709551696", "abc", "http", "-1", "+80", "0x50",
                            " 80", "80 ", "8o"})
        EXPECT_FALSE(base::listen_port_ok(bad)) << bad;
}

// The hop relay prints an IPv4 sender on a dual-stack socket in its mapped
// form; the SOCKS relay compares senders unmapped. Both go through here.
TEST(Text, EndpointText) {
    struct Case {
        const char* ip;
        std::string as_is, unmapped;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3:80", "10.1.2.3:80"},
        {"::1", "[::1]:80", "[::1]:80"},
        {"::ffff:10.1.2.3", "[::ffff:10.1.2.3]:80", "10.1.2.3:80"},
        {"2001:db8::1", "[2001:db8::1]:80", "[2001:db8::1]:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        asio::ip::udp::endpoint ep(asio::ip::make_address(c.ip), 80);
        EXPECT_EQ(base::endpoint_text(ep), c.as_is);
        EXPECT_EQ(base::endpoint_text(ep.address(), 80), c.as_is);
        EXPECT_EQ(base::endpoint_text(base::unmapped(ep)), c.unmapped);
    }
}

TEST(Text, Split) {
    // An empty input gives one empty field, not an empty list.
    EXPECT_EQ(base::split("", ','), std::vector<std::string>{""});
    EXPECT_EQ(base::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(base::split("a,", ','), (std::vector<std::string>{"a", ""}));
}
