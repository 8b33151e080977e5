// The pieces of the SOCKS-mode chain that the tests start for real, all on
// 127.0.0.1:
//
//   SOCKS client -> corvane-client -> obfs4proxy -> web site or echo server
//
// Every process is started here and stopped again by its own PID; every
// wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/echo.h"
#include "support/pattern.h"
#include "support/process.h"

namespace socke2e {

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A directory served by `python3 -m http.server` on 127.0.0.1.
class WebSite {
public:
    WebSite() = default;
    // Starts serving `dir` on a port the server picks; false (and why) when it
    // did not come up.
    bool start(const std::string& dir, std::string& why);
    uint16_t port() const { return port_; }

private:
    std::unique_ptr<testsupport::Process> proc_;
    uint16_t port_ = 0;
};

// Sends back whatever it receives, on 127.0.0.1, from a thread of its own.
using EchoServer = testsupport::TcpEcho;

// corvane-client in SOCKS mode on a free port of 127.0.0.1.
class Proxy {
public:
    explicit Proxy(const std::string& cert, std::vector<std::string> extra = {});
    // Waits until the proxy's socket listens. It asks the kernel instead of
    // connecting, so the proxy logs nothing for the check.
    bool wait_listening(std::chrono::milliseconds limit = std::chrono::seconds(10));
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    testsupport::Process& process() { return *proc_; }

private:
    uint16_t port_ = 0;
    std::unique_ptr<testsupport::Process> proc_;
};

// True when a TCP socket listens on 127.0.0.1:port (from /proc/net/tcp).
bool listening_on(uint16_t port);

// What a finished curl run left behind.
struct CurlRun {
    std::optional<int> status;  // absent: it ran past its limit and was stopped
    std::string err;            // curl's standard error
};
// Runs curl with the arguments, bounded by `limit`.
CurlRun curl(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(60));

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
std::string sha256_hex(const std::string& bytes);
using testsupport::pattern;

// Splits a process log into its lines without their "YYYY/MM/DD HH:MM:SS "
// prefix; a line without the prefix is kept as "<no prefix> " and the line.
std::vector<std::string> log_lines(const std::string& text);

}  // namespace socke2e
