#include "server/bridge_process.h"

#include "support/loopback.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace servertest {

BridgeProcess::BridgeProcess(std::vector<std::string> args, std::chrono::milliseconds limit) {
    if (std::find(args.begin(), args.end(), "-l") == args.end()) {
        args.insert(args.begin(), "127.0.0.1:0");
        args.insert(args.begin(), "-l");
    }
    args.insert(args.begin(), testsupport::build_path("corvane-server"));
    proc_ = std::make_unique<testsupport::Process>(std::move(args));
    auto client = proc_->wait_line("client: -c ", limit);
    auto line = proc_->wait_line("Bridge obfs4 ", limit);
    if (!client || !line) {
        error_ = "no bridge line; stderr: " + proc_->stderr_text();
        return;
    }
    cert_ = client->substr(client->find("-c ") + 3);
    while (!cert_.empty() && (cert_.back() == '\n' || cert_.back() == '\r')) cert_.pop_back();
    bridge_line_ = *line;
    std::istringstream in(*line);
    std::string word, addr;
    in >> word >> word >> addr;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
        error_ = "bridge line without a port: " + *line;
        return;
    }
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)));
}

Client::Client(uint16_t port, std::chrono::milliseconds limit) : fd_(testsupport::connect_loopback(port, limit)) {}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

bool Client::send_all(const std::string& bytes) { return testsupport::send_all(fd_, bytes.data(), bytes.size()); }

void Client::send(const std::vector<uint8_t>& bytes) { testsupport::send_all(fd_, bytes.data(), bytes.size()); }

std::vector<uint8_t> Client::recv(size_t n) {
    std::vector<uint8_t> out(n);
    out.resize(testsupport::recv_up_to(fd_, out.data(), n));
    return out;
}

std::string Client::recv_text(size_t n) {
    auto b = recv(n);
    return std::string(b.begin(), b.end());
}

std::string echo_through(Client& c, const std::string& data) {
    std::thread writer([&] { c.send_all(data); });
    std::string back = c.recv_text(data.size());
    writer.join();
    return back;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace servertest
