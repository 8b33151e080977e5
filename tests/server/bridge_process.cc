#include "server/bridge_process.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace servertest {
namespace {

// With -kcp the server takes the port the kernel gave its TCP listener for
// UDP too, and a UDP socket of another test may hold that number: such a
// start fails with "address already in use". So a KCP bridge gets a port
// that was free for both a moment ago.
int listen_port(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "-kcp") == args.end()) return 0;
    for (int attempt = 0; attempt < 50; attempt++) {
        uint16_t port = 0;
        int tcp = testsupport::bind_loopback(SOCK_STREAM, port);
        if (tcp < 0) continue;
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        bool udp_free = udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        if (udp >= 0) ::close(udp);
        ::close(tcp);
        if (udp_free) return port;
    }
    return 0;
}

}  // namespace

BridgeProcess::BridgeProcess(std::vector<std::string> args, std::chrono::milliseconds limit) {
    if (std::find(args.begin(), args.end(), "-l") == args.end()) {
        args.insert(args.begin(), "127.0.0.1:" + std::to_string(listen_port(args)));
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
