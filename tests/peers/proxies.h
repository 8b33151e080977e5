// Real proxies for tests, each on a loopback port of its own: microsocks
// (SOCKS5, with or without RFC 1929 credentials), Dante (SOCKS4 and SOCKS5)
// and tinyproxy (HTTP CONNECT with Basic credentials).
//
//   testpeers::ProxyPeer proxy(testpeers::microsocks);
//   ASSERT_TRUE(proxy.up()) << proxy.log();
//   ... dial through "socks5://" + proxy.address() ...
//
// The destructor stops the proxy (by its PID alone) and removes the
// directory its configuration was written to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testpeers {

// The command line of a proxy listening on 127.0.0.1:port, given the port
// and a directory to put a configuration file in.
using ProxyArgv = std::function<std::vector<std::string>(int port, const std::string& dir)>;

std::vector<std::string> microsocks(int port, const std::string& dir);
// User "alice", password "s3cr:et@" (a colon and an at-sign, for the URL's
// percent-encoding).
std::vector<std::string> microsocks_with_password(int port, const std::string& dir);
// Dante serves SOCKS4 and SOCKS5, without the SOCKS4a extension.
std::vector<std::string> dante(int port, const std::string& dir);
// User "bob", password "pa55"; logs each request, CONNECT lines included.
std::vector<std::string> tinyproxy(int port, const std::string& dir);

class ProxyPeer {
public:
    explicit ProxyPeer(const ProxyArgv& argv_for);
    ~ProxyPeer();
    ProxyPeer(const ProxyPeer&) = delete;
    ProxyPeer& operator=(const ProxyPeer&) = delete;

    // True once the proxy accepts connections.
    bool up() const { return up_; }
    std::string port() const { return std::to_string(port_); }
    std::string address() const { return "127.0.0.1:" + port(); }
    // Everything the proxy wrote so far, standard output and error.
    std::string log();
    // Waits until the log holds `needle`.
    bool wait_log(const std::string& needle, std::chrono::milliseconds limit);

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<testsupport::Process> proc_;
    bool up_ = false;
};

}  // namespace testpeers
