#include "peers/kcp_peer/kcp_peer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#ifndef CORVANE_KCP_PEER_BIN
#error "CORVANE_KCP_PEER_BIN must be defined"
#endif

namespace peers {

namespace {

double cpu_of(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> with_binary(std::vector<std::string> args) {
    args.insert(args.begin(), kcp_peer_binary());
    return args;
}

}  // namespace

std::string kcp_peer_binary() { return CORVANE_KCP_PEER_BIN; }

KcpPeer::KcpPeer(std::vector<std::string> args, std::chrono::milliseconds limit) : proc_(with_binary(args)) {
    if (access(kcp_peer_binary().c_str(), X_OK) != 0)
        throw std::runtime_error("kcp peer not built: " + kcp_peer_binary() + " (is golang-go installed?)");
    auto line = proc_.wait_line("LISTEN ", limit);
    if (!line) throw std::runtime_error("kcp peer did not start: " + proc_.stderr_text());
    std::string addr = line->substr(line->find("LISTEN ") + 7);
    size_t colon = addr.rfind(':');
    host_ = addr.substr(0, colon);
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)));
}

KcpPeer::~KcpPeer() { proc_.stop(); }

std::unique_ptr<KcpPeer> KcpPeer::Pipe(const std::string& target, const std::string& listen) {
    return std::make_unique<KcpPeer>(std::vector<std::string>{"-listen", listen, "-target", target});
}

std::unique_ptr<KcpPeer> KcpPeer::Echo(const std::string& listen) {
    return std::make_unique<KcpPeer>(std::vector<std::string>{"-listen", listen, "-echo"});
}

std::unique_ptr<KcpPeer> KcpPeer::Sink(const std::string& listen) {
    return std::make_unique<KcpPeer>(std::vector<std::string>{"-listen", listen, "-sink"});
}

KcpClientRun RunKcpClient(const std::string& server, uint64_t bytes, std::chrono::milliseconds limit) {
    KcpClientRun run;
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    testsupport::Process client(with_binary({"-dial", server, "-send", std::to_string(bytes)}));
    auto line = client.wait_line("SENT ", limit);
    // Reaping the client is what adds its times to RUSAGE_CHILDREN.
    auto status = line ? client.wait_exit(std::chrono::seconds(10)) : std::nullopt;
    if (!line || !status || *status != 0) {
        client.stop();
        run.error = "kcp client failed: " + client.stderr_text();
        return run;
    }
    getrusage(RUSAGE_CHILDREN, &after);
    std::istringstream in(line->substr(line->find("SENT ") + 5));
    uint64_t sent = 0;
    in >> sent >> run.seconds;
    run.cpu_seconds = cpu_of(after) - cpu_of(before);
    run.ok = sent == bytes;
    if (!run.ok) run.error = "client reported " + *line;
    return run;
}

}  // namespace peers
