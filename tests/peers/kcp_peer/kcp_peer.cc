/*
 * Runs the KCP peer binary as a child process and turns the lines it prints into results. A
 * KcpPeer holds a listening peer: its constructor blocks until the child reports its address,
 * arrivals() later reads that child's output, and the destructor stops it. The two free functions
 * instead start a dialing client, wait for it to end and parse what it printed. Start-up failures
 * throw, while failed transfers come back in the result's error text.
 */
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

// The prefix goes in after the binary, so it ends up in front: "ip netns exec NS BINARY ARGS". An
// empty netns runs the binary directly in the caller's namespace.
std::vector<std::string> with_binary(std::vector<std::string> args, const std::string& netns = "") {
    args.insert(args.begin(), kcp_peer_binary());
    if (!netns.empty()) args.insert(args.begin(), {"ip", "netns", "exec", netns});
    return args;
}

}  // namespace

std::string kcp_peer_binary() { return CORVANE_KCP_PEER_BIN; }

KcpPeer::KcpPeer(std::vector<std::string> args, std::chrono::milliseconds limit, const std::string& netns)
    : proc_(with_binary(args, netns)) {
    // The child was already launched by the initializer above; this check gives a missing binary
    // its own message before the wait for a LISTEN line.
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

std::unique_ptr<KcpPeer> KcpPeer::pipe(const std::string& target, const std::string& listen, const std::string& netns) {
    return std::make_unique<KcpPeer>(std::vector<std::string>{"-listen", listen, "-target", target},
                                     std::chrono::seconds(20), netns);
}

std::unique_ptr<KcpPeer> KcpPeer::echo(const std::string& listen) {
    return std::make_unique<KcpPeer>(std::vector<std::string>{"-listen", listen, "-echo"});
}

std::unique_ptr<KcpPeer> KcpPeer::sink(const std::string& listen) {
    return std::make_unique<KcpPeer>(std::vector<std::string>{"-listen", listen, "-sink"});
}

std::unique_ptr<KcpPeer> KcpPeer::timeline_sink(uint64_t every, const std::string& listen) {
    return std::make_unique<KcpPeer>(
        std::vector<std::string>{"-listen", listen, "-sink", "-timeline", std::to_string(every)});
}

KcpPeer::Arrivals KcpPeer::arrivals(uint32_t conv, std::chrono::milliseconds limit) {
    Arrivals out;
    std::string id = std::to_string(conv);
    // The space after the id keeps session 1 from matching a line for session 12.
    auto last = proc_.wait_line("SUNK " + id + " ", limit);
    if (!last) {
        out.error = "the sink did not finish session " + id + " within " + std::to_string(limit.count()) +
                    " ms: " + proc_.stderr_text();
        return out;
    }
    double micros = 0;
    uint32_t same_conv = 0;
    std::istringstream(last->substr(last->find("SUNK ") + 5)) >> same_conv >> out.bytes >> micros;
    out.seconds = micros / 1e6;
    // A starting point ahead of the samples, so the order check below has a predecessor for the
    // first one too.
    out.points.push_back({});
    std::istringstream text(proc_.stdout_text());
    std::string prefix = "ARRIVED " + id + " ";
    for (std::string line; std::getline(text, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        Arrival a;
        std::istringstream(line.substr(prefix.size())) >> micros >> a.bytes;
        a.seconds = micros / 1e6;
        // Times may repeat but byte counts must strictly grow, since they are running totals.
        if (a.seconds < out.points.back().seconds || a.bytes <= out.points.back().bytes) {
            out.error = "sink timeline out of order at: " + line;
            return out;
        }
        out.points.push_back(a);
    }
    // Closes the curve at the total: samples ending at 2000 bytes of 2500 get a last point at
    // 2500, timed by the SUNK line.
    if (out.points.back().bytes != out.bytes) out.points.push_back({out.seconds, out.bytes});
    out.ok = true;
    return out;
}

KcpClientRun run_kcp_client(const std::string& server, uint64_t bytes, std::chrono::milliseconds limit) {
    KcpClientRun run;
    rusage before{}, after{};
    // RUSAGE_CHILDREN sums over all reaped children of this process, so the difference is this
    // client's CPU time only if no other child is reaped between the two readings.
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
    in >> sent >> run.seconds >> run.conv;
    run.cpu_seconds = cpu_of(after) - cpu_of(before);
    run.ok = sent == bytes;
    if (!run.ok) run.error = "client reported " + *line;
    return run;
}

std::vector<KcpExchange> run_kcp_exchange(const std::string& server, uint64_t bytes, int sessions, uint64_t first,
                                          std::chrono::milliseconds limit, const std::string& netns) {
    // The peer takes whole seconds, so 2500 ms is passed as 2.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    testsupport::Process client(
        with_binary({"-dial", server, "-exchange", std::to_string(bytes), "-sessions", std::to_string(sessions),
                     "-first", std::to_string(first), "-limit", std::to_string(seconds)},
                    netns));
    // The peer's own limit ends it; this one only guards against a hang.
    auto status = client.wait_exit(limit + std::chrono::seconds(10));
    if (!status) client.stop();
    std::vector<KcpExchange> out(static_cast<size_t>(sessions));
    // Each session starts out as failed and is overwritten only by its own line, so one the peer
    // never mentions keeps this error.
    for (size_t i = 0; i < out.size(); i++) {
        out[i].index = first + i;
        out[i].error = "no line from the peer: " + client.stderr_text();
    }
    std::istringstream text(client.stdout_text());
    for (std::string line; std::getline(text, line);) {
        std::istringstream in(line);
        std::string word;
        uint64_t index = 0;
        in >> word >> index;
        // Guards the subtraction below: with first 10 and 3 sessions, indexes 10 to 12 map to
        // slots 0 to 2 and others are ignored.
        if (index < first || index >= first + out.size()) continue;
        KcpExchange& e = out[index - first];
        if (word == "EXCHANGED") {
            in >> e.conv >> e.down_digest >> e.seconds;
            e.ok = !e.down_digest.empty();
            e.error.clear();
        } else if (word == "FAILED") {
            std::getline(in, e.error);
        }
    }
    return out;
}

}  // namespace peers
