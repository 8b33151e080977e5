// Debian's obfs4proxy as a managed obfs4 client, started the way tor starts
// it, with a state directory of its own. The destructor stops the process
// (by its PID alone) and removes the directory.
//
//   testpeers::Obfs4Client theirs;
//   ASSERT_TRUE(theirs.ok()) << theirs.error();
//   ... SOCKS5 to 127.0.0.1:theirs.socks_port(), bridge arguments as credentials ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.h"

namespace testpeers {

class Obfs4Client {
public:
    Obfs4Client();
    ~Obfs4Client();
    Obfs4Client(const Obfs4Client&) = delete;
    Obfs4Client& operator=(const Obfs4Client&) = delete;

    // Whether it offered its SOCKS port; else error() says why not.
    bool ok() const { return socks_port_ != 0; }
    const std::string& error() const { return error_; }
    uint16_t socks_port() const { return socks_port_; }

private:
    std::string dir_;
    std::unique_ptr<testsupport::Process> proc_;
    uint16_t socks_port_ = 0;
    std::string error_;
};

}  // namespace testpeers
