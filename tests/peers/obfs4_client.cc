/*
 * Starts obfs4proxy as a managed client, set up through environment variables alone, and reads the
 * SOCKS port it picked from the CMETHOD line. If the directory or that line is missing, the port
 * stays 0, which makes ok() false, and error_ holds the reason.
 */
#include "peers/obfs4_client.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

namespace testpeers {

using namespace std::chrono_literals;

Obfs4Client::Obfs4Client() {
    char dir[] = "/tmp/obfs4-client-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        error_ = "cannot make a state directory";
        return;
    }
    dir_ = dir;
    proc_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"obfs4proxy"},
        std::map<std::string, std::string>{{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
                                           {"TOR_PT_STATE_LOCATION", dir_},
                                           {"TOR_PT_CLIENT_TRANSPORTS", "obfs4"},
                                           {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"}});
    auto line = proc_->wait_line("CMETHOD obfs4 socks5 ", 10s);
    if (!line) {
        error_ = "obfs4proxy did not offer its SOCKS port";
        return;
    }
    socks_port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

Obfs4Client::~Obfs4Client() {
    // The process goes before the directory it keeps its state in.
    proc_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace testpeers
