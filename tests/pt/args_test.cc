// The codecs of the managed-transport interface: a connection's argument
// text, the method lines and the quoting of LOG and STATUS lines.
#include <gtest/gtest.h>

#include <string>

#include "pt/args.h"
#include "pt/protocol.h"

namespace {

using Args = obfs4::PtArgs;

// Each row gives either the expected arguments or the exact fault text, and an empty error marks a
// row that must parse. Offsets in the faults count from 0: in "a=1;;b=2" the empty pair begins at
// the second semicolon, index 4, and in "a=1;" it begins at the end of the text, also 4.
TEST(BridgeArgs, ParseEscapesAndFaults) {
    const std::string cert(70, 'A');
    struct Row {
        const char* what;
        std::string text;
        Args args;          // when error is empty
        std::string error;  // the fault, as the log line names it
    } rows[] = {
        {"a bridge line's two", "cert=" + cert + ";iat-mode=1", {{"cert", {cert}}, {"iat-mode", {"1"}}}, ""},
        {"escaped separators belong to the value",
         R"(k\;e\=y=v\=a\;l\\ue;x=)",
         {{"k;e=y", {"v=a;l\\ue"}}, {"x", {""}}},
         ""},
        {"an unescaped '=' in a value is kept", "k=a=b", {{"k", {"a=b"}}}, ""},
        {"a repeated key keeps every value in order", "k=1;k=2", {{"k", {"1", "2"}}}, ""},
        {"nothing at all", "", {}, "no bridge arguments (cert=...;iat-mode=...)"},
        {"a pair without '='", "cert", {}, "bridge argument \"cert\" has no '='"},
        {"an empty key", "=x", {}, "bridge argument \"=x\" has an empty key"},
        {"an empty pair", "a=1;;b=2", {}, "empty bridge argument at offset 4"},
        {"a trailing separator", "a=1;", {}, "empty bridge argument at offset 4"},
        {"a dangling escape", "a=1\\", {}, "bridge arguments end in an escaping '\\'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto got = pt::parse_args(row.text);
        if (row.error.empty()) {
            // ASSERT rather than EXPECT, as value() is read next and needs a successful result.
            ASSERT_TRUE(got.ok()) << got.error().text();
            EXPECT_EQ(got.value(), row.args);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text(), row.error);
        }
    }
}

// The argument text is the username followed by the password, cut at whatever point the username
// filled up.
TEST(BridgeArgs, Socks5FieldsRunTogether) {
    const std::string nul(1, '\0');
    // Tor puts up to 255 octets in the username and the rest in the password,
    // or a single NUL there when nothing is left over.
    EXPECT_EQ(pt::socks5_args_text("cert=X;iat-mode=0", nul), "cert=X;iat-mode=0");
    // The cut may fall inside a key: "iat" and "-mode=0" must join with nothing between them.
    EXPECT_EQ(pt::socks5_args_text("cert=X;iat", "-mode=0"), "cert=X;iat-mode=0");
    // Only a password of exactly one NUL counts as filler; two NULs are kept as data.
    EXPECT_EQ(pt::socks5_args_text("a=1", nul + nul), "a=1" + nul + nul);
    EXPECT_EQ(pt::socks5_args_text("a=1", ""), "a=1");
}

// Lines come out in the order the transports were asked for, closed by CMETHODS DONE. An unknown
// name gets an error line of its own, while "*" yields no line at all.
TEST(MethodLines, OneListenerForOursAndAnErrorForOthers) {
    const std::vector<std::string> asked = {"meek_lite", "obfs4", "*"};
    EXPECT_EQ(pt::method_lines(asked, std::string("127.0.0.1:4000")),
              (std::vector<std::string>{"CMETHOD-ERROR meek_lite no such transport is supported",
                                        "CMETHOD obfs4 socks5 127.0.0.1:4000", "CMETHODS DONE"}));
    // When the listener failed, its error text becomes the reason on the obfs4 line, and the
    // closing line is still sent.
    base::Result<std::string> refused = base::Error::make("listen tcp 127.0.0.1:0: bind: address already in use");
    EXPECT_EQ(pt::method_lines({"obfs4"}, refused),
              (std::vector<std::string>{"CMETHOD-ERROR obfs4 listen tcp 127.0.0.1:0: bind: address already in use",
                                        "CMETHODS DONE"}));
    // With nothing asked for, the address goes unused and only the closing line remains.
    EXPECT_EQ(pt::method_lines({}, std::string("x")), (std::vector<std::string>{"CMETHODS DONE"}));
}

TEST(ParentLines, MessagesAreQuotedStrings) {
    // The second literal is not raw, so it adds a real newline and the bytes 0x01 and 0xc3. Quotes
    // and backslashes gain a backslash, the newline becomes \n, and the other two become three
    // octal digits: 0xc3 is 195, or 3*64 + 0*8 + 3, hence \303.
    EXPECT_EQ(pt::log_line(pt::Severity::kWarning, R"(dial "a\b" failed)"
                                                   "\n\x01\xc3"),
              R"(LOG SEVERITY=warning MESSAGE="dial \"a\\b\" failed\n\001\303")");
    EXPECT_EQ(pt::log_line(pt::Severity::kError, ""), R"(LOG SEVERITY=error MESSAGE="")");
    // No error means success, and ERRSTR is then left out entirely.
    EXPECT_EQ(pt::status_line("192.0.2.1:443", std::nullopt),
              "STATUS TRANSPORT=obfs4 ADDRESS=192.0.2.1:443 CONNECT=Success");
    EXPECT_EQ(pt::status_line("192.0.2.1:443", std::string("obfs4 handshake: EOF")),
              R"(STATUS TRANSPORT=obfs4 ADDRESS=192.0.2.1:443 CONNECT=Failed ERRSTR="obfs4 handshake: EOF")");
}

}  // namespace
