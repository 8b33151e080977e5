// The processes a run needs: Debian's obfs4proxy as the one server, and per
// measurement a fresh client, either obfs4proxy in managed client mode or
// corvane-client in SOCKS mode. Each is stopped by its own PID when its owner
// goes; every PID is also registered so that the watchdog and an interrupt
// can stop exactly these processes and no others.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "socks.h"
#include "support/process.h"

namespace wholebench {

// Utime plus stime of every thread of the process, in seconds.
base::Result<double> cpu_seconds(int pid);
// VmRSS of the process, in KiB.
base::Result<uint64_t> rss_kib(int pid);

// Stops every registered child with SIGKILL; safe in a signal handler.
void kill_registered_children();

class Child {
public:
    Child(std::vector<std::string> argv, std::map<std::string, std::string> env);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return proc_.pid(); }
    testsupport::Process& proc() { return proc_; }

private:
    testsupport::Process proc_;
};

// Starts `command` (words split at spaces, "{pid}" replaced by `pid`) and
// gives it half a second to attach, e.g. a profiler; end it with SIGINT.
std::unique_ptr<Child> attach_to(const std::string& command, int pid);

// A state directory under /tmp that is removed again.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class Obfs4Server {
public:
    // In front of 127.0.0.1:orport, on 127.0.0.1:port (0: a port it picks),
    // with the identity in `state_json` (empty: a fresh one).
    static base::Result<std::unique_ptr<Obfs4Server>> start(int orport, int port = 0,
                                                            const std::string& state_json = "");
    // The identity, to start more servers that hold the same certificate.
    std::string state_json() const;
    int port() const { return port_; }
    const std::string& cert() const { return cert_; }
    int pid() const { return child_->pid(); }

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
    std::string cert_;
};

// corvane-server in forward mode, one listener on 127.0.0.1, relaying every
// stream to 127.0.0.1:target. It reads obfs4proxy's state file, so it can
// hold the same identity as the obfs4proxy servers of the run.
class CorvaneServer {
public:
    static base::Result<std::unique_ptr<CorvaneServer>> start(const std::string& binary, int target,
                                                              const std::string& state_json);
    int port() const { return port_; }
    const std::string& cert() const { return cert_; }
    int pid() const { return child_->pid(); }

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
    std::string cert_;
};

enum class ClientKind { kObfs4Proxy, kCorvane };
const char* client_name(ClientKind k);

class Client {
public:
    // A fresh client for the bridge `cert`, ready to take SOCKS connections.
    static base::Result<std::unique_ptr<Client>> start(ClientKind kind, const std::string& corvane_binary,
                                                       const std::string& cert);
    ClientKind kind() const { return kind_; }
    int pid() const { return child_->pid(); }
    int socks_port() const { return socks_port_; }
    const SocksAuth& auth() const { return auth_; }
    // What the client said on standard error, for failure messages.
    std::string log_text();

private:
    ClientKind kind_{};
    TempDir dir_;
    std::unique_ptr<Child> child_;
    int socks_port_ = 0;
    SocksAuth auth_;
};

}  // namespace wholebench
