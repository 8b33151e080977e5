// Debian's obfs4proxy as a managed obfs4 server for tests.
//
//   testpeers::Obfs4Server server("127.0.0.1:5555");
//   ASSERT_TRUE(server.ok()) << server.error();
//   auto dialer = bridge::new_dialer_from_cert(server.cert());
//   ... dial server.address() ...
//
// By default the server listens on 127.0.0.1 at a port it picks itself
// (reported back through the pluggable-transport protocol, so no port race)
// and forwards each obfs4 connection's plain bytes to `orport`. Each instance
// gets a state directory of its own, removed again by the destructor, unless
// the caller hands it one to keep. The destructor also stops the process it
// started (by that PID alone).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace testpeers {

struct Obfs4ServerOptions {
    // Where the server sends the bytes it receives, "127.0.0.1:PORT".
    std::string orport;
    // A fixed identity: the obfs4_state.json text (node-id, private-key,
    // public-key, drbg-seed, iat-mode). Empty: obfs4proxy makes a new one.
    std::string state_json;
    // Where the server listens; port 0 lets it choose.
    std::string bind = "127.0.0.1:0";
    // A state directory of the caller's, kept after the server ends, so that
    // a server started again on it comes back with the same identity (a
    // restart after a crash). Empty: a temporary one of the server's own.
    std::string state_dir;
    std::chrono::milliseconds start_limit{10000};
};

class Obfs4Server {
public:
    explicit Obfs4Server(Obfs4ServerOptions opts);
    // A fresh identity in front of `orport`.
    explicit Obfs4Server(std::string orport) : Obfs4Server(options_for(std::move(orport))) {}
    ~Obfs4Server();
    Obfs4Server(const Obfs4Server&) = delete;
    Obfs4Server& operator=(const Obfs4Server&) = delete;

    // False (with the reason in error()) when obfs4proxy did not come up.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
    int port() const { return port_; }
    const std::string& cert() const { return cert_; }  // 70 characters
    int iat_mode() const { return iat_mode_; }
    const std::string& state_dir() const { return state_dir_; }
    int pid() const { return proc_ ? proc_->pid() : -1; }

    // Text of obfs4proxy's own log so far (its failures show up there).
    std::string log_text() const;

    // Ends the server at once with SIGKILL, as a crash would: its
    // connections are torn down by the kernel, nothing is flushed.
    void kill();

private:
    static Obfs4ServerOptions options_for(std::string orport) {
        Obfs4ServerOptions o;
        o.orport = std::move(orport);
        return o;
    }

    std::string state_dir_;
    bool own_state_dir_ = false;
    std::unique_ptr<testsupport::Process> proc_;
    std::string error_, address_, cert_;
    int port_ = 0;
    int iat_mode_ = -1;
};

// Parses "SMETHOD obfs4 127.0.0.1:PORT ARGS:cert=...,iat-mode=N"; false when
// the line is not that.
bool parse_smethod(const std::string& line, std::string& address, std::string& cert, int& iat_mode);

}  // namespace testpeers
