// corvane-client as Tor starts it: an environment in, the transport
// protocol's lines on standard output and an exit status out, line by line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

const std::string kProgram = CORVANE_CLIENT_PATH;

// Standard output as lines, the listener's port (the one thing that varies)
// written as PORT.
Lines protocol_lines(const std::string& out) {
    static const std::regex port(R"(^(CMETHOD obfs4 socks5 127\.0\.0\.1:)[0-9]+$)");
    Lines lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(std::regex_replace(out.substr(start, nl - start), port, "$1PORT"));
        start = nl + 1;
    }
    return lines;
}

// How a row's run ends.
enum class End {
    kByItself,          // it exits after its lines
    kStdinClosed,       // it exits once its standard input closes
    kSigtermAfterStdin  // closing standard input is not enough; SIGTERM ends it
};

struct Row {
    const char* what;
    Env env;
    Lines lines;
    int status;
    End end = End::kByItself;
};

class Managed : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-pt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(tmp_); }
    std::string tmp_;
};

TEST_F(Managed, AnswersTheEnvironmentLineByLine) {
    const std::string state = tmp_ + "/state/obfs4";
    const Lines served = {"VERSION 1", "CMETHOD obfs4 socks5 127.0.0.1:PORT", "CMETHODS DONE"};
    const Row rows[] = {
        {"no version we speak", {{"TOR_PT_MANAGED_TRANSPORT_VER", "2,1a"}}, {"VERSION-ERROR no-version"}, 1},
        {"an empty version list", {{"TOR_PT_MANAGED_TRANSPORT_VER", ""}}, {"VERSION-ERROR no-version"}, 1},
        {"no client transports",
         {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"}},
         {"VERSION 1", "ENV-ERROR no TOR_PT_CLIENT_TRANSPORTS environment variable"},
         1},
        {"a relative state location",
         {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
          {"TOR_PT_CLIENT_TRANSPORTS", "obfs4"},
          {"TOR_PT_STATE_LOCATION", "pt"}},
         {"VERSION 1", "ENV-ERROR TOR_PT_STATE_LOCATION is not an absolute path: pt"},
         1},
        {"a state location that cannot be made",
         {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
          {"TOR_PT_CLIENT_TRANSPORTS", "obfs4"},
          {"TOR_PT_STATE_LOCATION", "/dev/null/pt"}},
         {"VERSION 1", "ENV-ERROR cannot create TOR_PT_STATE_LOCATION /dev/null/pt: Not a directory"},
         1},
        {"an upstream proxy of a kind we do not speak",
         {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
          {"TOR_PT_CLIENT_TRANSPORTS", "obfs4"},
          {"TOR_PT_PROXY", "ftp://127.0.0.1:9"}},
         {"VERSION 1", "PROXY-ERROR proxy scheme \"ftp\" is not supported (socks5, socks4a or http)"},
         1},
        {"an upstream proxy taken into use",
         {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
          {"TOR_PT_CLIENT_TRANSPORTS", "obfs4"},
          {"TOR_PT_PROXY", "socks5://127.0.0.1:9"},
          {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"}},
         {"VERSION 1", "PROXY DONE", "CMETHOD obfs4 socks5 127.0.0.1:PORT", "CMETHODS DONE"},
         0,
         End::kStdinClosed},
        {"only transports of others",
         {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"}, {"TOR_PT_CLIENT_TRANSPORTS", "meek_lite,webtunnel"}},
         {"VERSION 1", "CMETHOD-ERROR meek_lite no such transport is supported",
          "CMETHOD-ERROR webtunnel no such transport is supported", "CMETHODS DONE"},
         1},
        {"obfs4 among others, once for '*' too, ending with standard input",
         {{"TOR_PT_MANAGED_TRANSPORT_VER", "0,1,2"},
          {"TOR_PT_CLIENT_TRANSPORTS", "meek_lite,obfs4,*,obfs4"},
          {"TOR_PT_STATE_LOCATION", state},
          {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"}},
         {"VERSION 1", "CMETHOD-ERROR meek_lite no such transport is supported", "CMETHOD obfs4 socks5 127.0.0.1:PORT",
          "CMETHODS DONE"},
         0,
         End::kStdinClosed},
        {"'*' alone, an empty proxy is no proxy",
         {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
          {"TOR_PT_CLIENT_TRANSPORTS", "*"},
          {"TOR_PT_PROXY", ""},
          {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"}},
         served,
         0,
         End::kStdinClosed},
        {"standard input is no signal unless asked for",
         {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
          {"TOR_PT_CLIENT_TRANSPORTS", "obfs4"},
          {"TOR_PT_EXIT_ON_STDIN_CLOSE", "0"}},
         served,
         0,
         End::kSigtermAfterStdin},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::Process p({kProgram}, row.env);
        if (row.end != End::kByItself) {
            ASSERT_TRUE(p.wait_line("CMETHODS DONE", 10s)) << p.stdout_text() << p.stderr_text();
            p.close_stdin();
            if (row.end == End::kSigtermAfterStdin) {
                EXPECT_FALSE(p.wait_exit(500ms)) << "ended when its standard input closed";
                p.signal(SIGTERM);
            }
        }
        auto status = p.wait_exit(10s);
        ASSERT_TRUE(status) << "still running; stdout: " << p.stdout_text();
        EXPECT_EQ(*status, row.status) << p.stderr_text();
        EXPECT_EQ(protocol_lines(p.stdout_text()), row.lines) << p.stderr_text();
    }
    EXPECT_TRUE(std::filesystem::is_directory(state)) << "the state location was not made";
}

}  // namespace
