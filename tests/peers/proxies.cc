/*
 * Builds command lines for several real proxies and runs one of them per ProxyPeer. A ProxyArgv
 * function gets the port and directory the constructor chose, writes a configuration file there if
 * its proxy needs one, and returns the arguments to start. Readiness is then found by connecting
 * to the port, and later checks search the proxy's captured output.
 */
#include "peers/proxies.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/loopback.h"

namespace testpeers {

namespace {

using namespace std::chrono_literals;

std::string write_file(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // proxy is given the path.
    std::ofstream(path) << text;
    return path;
}

}  // namespace

std::vector<std::string> microsocks(int port, const std::string&) {
    return {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
}

std::vector<std::string> microsocks_with_password(int port, const std::string&) {
    return {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cr:et@"};
}

std::vector<std::string> dante(int port, const std::string& dir) {
    auto conf = write_file(dir, "danted.conf",
                           "logoutput: stderr\n"
                           "internal: 127.0.0.1 port = " +
                               std::to_string(port) +
                               "\n"
                               "external: 127.0.0.1\n"
                               "clientmethod: none\n"
                               "socksmethod: none\n"
                               "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                               "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: connect\n}\n");
    return {"/usr/sbin/danted", "-f", conf};
}

std::vector<std::string> tinyproxy(int port, const std::string& dir) {
    auto conf = write_file(dir, "tinyproxy.conf",
                           "Port " + std::to_string(port) +
                               "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n"
                               "BasicAuth bob pa55\nLogLevel Info\n");
    return {"tinyproxy", "-d", "-c", conf};
}

ProxyPeer::ProxyPeer(const ProxyArgv& argv_for) {
    char tmpl[] = "/tmp/corvane-proxy-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    // The port is picked here and passed in, because the proxies are told where to listen and do
    // not report it.
    port_ = testsupport::free_port();
    proc_ = std::make_unique<testsupport::Process>(argv_for(port_, dir_));
    // Up once it accepts; not every proxy prints a line to wait for.
    for (int i = 0; i < 500 && !up_; ++i) {
        // Up to 500 tries with 10 ms between failures, so about five seconds before up_ is left
        // false.
        int fd = testsupport::connect_loopback(static_cast<uint16_t>(port_));
        if (fd >= 0) {
            // The connection was only a probe; the proxy may still log it.
            close(fd);
            up_ = true;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
}

ProxyPeer::~ProxyPeer() {
    proc_->stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// All of standard output comes before standard error, so the order of the text is not the order in
// time.
std::string ProxyPeer::log() { return proc_->stdout_text() + proc_->stderr_text(); }

bool ProxyPeer::wait_log(const std::string& needle, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The log is searched before the clock is checked, so even a zero limit looks once.
    while (log().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace testpeers
