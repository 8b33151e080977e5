// corvane-server as a child process on 127.0.0.1, with the certificate and
// port read from the lines it prints. Stopped (by its PID alone) on
// destruction; its state file lives in a directory of the caller's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace servertest {

class BridgeProcess {
public:
    // `args` come after the program's name; "-l 127.0.0.1:0" is added unless
    // they name -l themselves.
    explicit BridgeProcess(std::vector<std::string> args,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

    // False (with why in error()) when the bridge line never came.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& cert() const { return cert_; }
    const std::string& bridge_line() const { return bridge_line_; }
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    testsupport::Process& process() { return *proc_; }

private:
    std::unique_ptr<testsupport::Process> proc_;
    std::string error_, cert_, bridge_line_;
    uint16_t port_ = 0;
};

// A blocking TCP client of 127.0.0.1 whose receives give up after `limit`:
// what socks5_request expects, plus whole transfers.
class Client {
public:
    explicit Client(uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send(const std::vector<uint8_t>& bytes);
    bool send_all(const std::string& bytes);
    // Up to n octets, fewer when the peer ends or the limit passes.
    std::vector<uint8_t> recv(size_t n);
    std::string recv_text(size_t n);

private:
    int fd_ = -1;
};

// Sends `data` on `c` while reading what comes back (the far end echoes
// while we write), and gives what came back: up to data.size() octets.
std::string echo_through(Client& c, const std::string& data);

// Reads a whole file; empty when it cannot be read.
std::string read_text(const std::string& path);

}  // namespace servertest
