/*
 * Runs obfs4proxy as a managed server and learns its address, certificate and IAT mode from the
 * SMETHOD line it prints. The constructor settles the state directory first, since both the
 * optional identity file and the process environment depend on it, then starts the process and
 * parses the line. Each failing step stores a reason in error_ and returns early, which is what
 * ok() looks at.
 */
#include "peers/obfs4_server.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testpeers {

// The outputs are written as pairs are met, so they may have changed even when the result is
// false. Pairs with other keys are skipped.
bool parse_smethod(const std::string& line, std::string& address, std::string& cert, int& iat_mode) {
    std::istringstream in(line);
    std::string word, name, addr, args;
    if (!(in >> word >> name >> addr >> args) || word != "SMETHOD" || name != "obfs4") return false;
    if (args.rfind("ARGS:", 0) != 0) return false;
    args = args.substr(5);
    bool have_cert = false, have_iat = false;
    std::istringstream parts(args);
    std::string kv;
    while (std::getline(parts, kv, ',')) {
        if (kv.rfind("cert=", 0) == 0) {
            cert = kv.substr(5);
            have_cert = true;
        } else if (kv.rfind("iat-mode=", 0) == 0) {
            iat_mode = std::atoi(kv.c_str() + 9);
            have_iat = true;
        }
    }
    address = addr;
    return have_cert && have_iat && cert.size() == 70;
}

Obfs4Server::Obfs4Server(Obfs4ServerOptions opts) {
    if (!opts.state_dir.empty()) {
        state_dir_ = opts.state_dir;
    } else {
        char tmpl[] = "/tmp/corvane-obfs4-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error_ = "cannot make a state directory";
            return;
        }
        state_dir_ = tmpl;
        own_state_dir_ = true;
    }
    if (!opts.state_json.empty()) {
        // Written before the process starts, so the identity is already in place when it looks
        // there.
        std::ofstream(state_dir_ + "/obfs4_state.json") << opts.state_json;
    }
    std::map<std::string, std::string> env = {
        {"TOR_PT_MANAGED_TRANSPORT_VER", "1"}, {"TOR_PT_STATE_LOCATION", state_dir_},
        {"TOR_PT_SERVER_TRANSPORTS", "obfs4"}, {"TOR_PT_SERVER_BINDADDR", "obfs4-" + opts.bind},
        {"TOR_PT_ORPORT", opts.orport},
    };
    proc_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"obfs4proxy", "-enableLogging", "-logLevel", "INFO"}, env);
    auto line = proc_->wait_line("SMETHOD obfs4 ", opts.start_limit);
    if (!line) {
        error_ = "obfs4proxy printed no SMETHOD line; stdout: " + proc_->stdout_text() + " log: " + log_text();
        return;
    }
    if (!parse_smethod(*line, address_, cert_, iat_mode_)) {
        error_ = "unexpected SMETHOD line: " + *line;
        return;
    }
    auto colon = address_.rfind(':');
    port_ = std::atoi(address_.c_str() + colon + 1);
}

Obfs4Server::~Obfs4Server() {
    // There is no process when the state directory could not be made.
    if (proc_) proc_->stop();
    if (own_state_dir_) {
        // With an error code, remove_all reports a file system failure without throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(state_dir_, ec);
    }
}

void Obfs4Server::kill() {
    if (!proc_) return;
    proc_->signal(SIGKILL);
    proc_->wait_exit(std::chrono::seconds(5));
}

std::string Obfs4Server::log_text() const {
    std::ifstream in(state_dir_ + "/obfs4proxy.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testpeers
