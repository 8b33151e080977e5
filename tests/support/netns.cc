/*
 * Runs external commands, builds a pair of joined network namespaces out of `ip` commands, and
 * opens UDP sockets inside them for a test to use from outside. NetnsPair::make() comes first,
 * because add_second_addresses() needs the links it creates and run_in_netns() opens a namespace
 * by name. A failed command comes back as text holding the command and its output, and an empty
 * string means success.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/process.h"

namespace testsupport {

int run_command(const std::vector<std::string>& argv, std::string* out, std::chrono::milliseconds limit) {
    Process p(argv);
    auto status = p.wait_exit(limit);
    // Stopping the child first means the output collected below also holds what it wrote before it
    // was ended.
    if (!status) p.stop();
    if (out) *out = p.stdout_text() + p.stderr_text();
    return status ? *status : -1;
}

namespace {

// Runs each command in turn: empty, or the first that failed and its words.
std::string run_steps(const std::vector<std::vector<std::string>>& steps) {
    for (const auto& step : steps) {
        std::string out;
        if (run_command(step, &out) != 0) {
            std::string cmd;
            for (const auto& a : step) cmd += a + " ";
            return cmd + ": " + out;
        }
    }
    return "";
}

}  // namespace

NetnsPair::NetnsPair(const std::string& prefix)
    : client_(prefix + "-c-" + std::to_string(getpid())), server_(prefix + "-s-" + std::to_string(getpid())) {}

NetnsPair::~NetnsPair() {
    for (const auto& ns : made_) run_command({"ip", "netns", "del", ns});
}

std::string NetnsPair::make() {
    for (const auto& ns : {client_, server_}) {
        std::string out;
        // A namespace left by an earlier run of a crashed process with the
        // same PID would make the add fail.
        run_command({"ip", "netns", "del", ns});
        if (run_command({"ip", "netns", "add", ns}, &out) != 0) return "ip netns add " + ns + ": " + out;
        // Recorded only after the add succeeded, so the destructor deletes just the namespaces
        // this object made, even when a later step fails.
        made_.push_back(ns);
    }
    // The order matters: the veth needs both namespaces to exist, since its peer is created
    // directly in the server's, and each address needs its link.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", client_, "link", "set", "lo", "up"},
        {"ip", "-n", server_, "link", "set", "lo", "up"},
        {"ip", "-n", client_, "link", "add", kClientLink, "type", "veth", "peer", "name", kServerLink, "netns",
         server_},
        {"ip", "-n", client_, "addr", "add", std::string(kClientAddr) + "/24", "dev", kClientLink},
        {"ip", "-n", server_, "addr", "add", std::string(kServerAddr) + "/24", "dev", kServerLink},
        {"ip", "-n", client_, "link", "set", kClientLink, "up"},
        {"ip", "-n", server_, "link", "set", kServerLink, "up"},
    };
    return run_steps(steps);
}

// Call once make() has succeeded. The two routes name a device and no gateway, so the client looks
// for the server's other addresses directly on the veth. No matching route is needed on the
// server, whose first addresses already share the client's subnets.
std::string NetnsPair::add_second_addresses() {
    // nodad: the addresses are usable at once instead of after duplicate
    // detection has waited for answers nobody will send.
    return run_steps({
        {"ip", "-n", client_, "addr", "add", std::string(kClientAddr6) + "/64", "dev", kClientLink, "nodad"},
        {"ip", "-n", server_, "addr", "add", std::string(kServerAddr6) + "/64", "dev", kServerLink, "nodad"},
        {"ip", "-n", server_, "addr", "add", std::string(kServerOtherAddr) + "/24", "dev", kServerLink},
        {"ip", "-n", server_, "addr", "add", std::string(kServerOtherAddr6) + "/64", "dev", kServerLink, "nodad"},
        {"ip", "-n", client_, "route", "add", "10.99.1.0/24", "dev", kClientLink},
        {"ip", "-n", client_, "-6", "route", "add", "fd00:99:1::/64", "dev", kClientLink},
    });
}

bool run_in_netns(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    // A thread's namespace is its own, so the caller stays where it was. The join below keeps the
    // captured references valid, and an exception leaving `fn` would end the whole program.
    std::thread t([&] {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        // setns moves only the calling thread, which ends right after.
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered) fn();
    });
    t.join();
    return entered;
}

int udp_socket_in(const std::string& ns, const std::string& ip) {
    int fd = -1;
    run_in_netns(ns, [&] {
        // `ip` must be a literal address: make_address throws on anything else, and that would
        // happen on the helper thread. Port 0 lets the kernel pick a free one.
        asio::ip::udp::endpoint ep(asio::ip::make_address(ip), 0);
        fd = socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int off = 0;
        // Must come before bind: with the option off, a socket bound to :: takes IPv4 traffic too.
        if (ep.address().is_v6()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
            close(fd);
            fd = -1;
        }
    });
    return fd;
}

std::optional<UdpDatagram> next_datagram(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload, so no datagram is cut short.
    UdpDatagram g{std::vector<uint8_t>(65536), {}};
    auto len = static_cast<socklen_t>(g.from.capacity());
    ssize_t n = recvfrom(fd, g.bytes.data(), g.bytes.size(), 0, g.from.data(), &len);
    if (n < 0) return std::nullopt;
    // Zero is a valid length: an empty datagram is returned with no bytes, not as a timeout.
    g.bytes.resize(static_cast<size_t>(n));
    g.from.resize(len);
    return g;
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp fills in the X's in place, so `tmpl` then holds the real name. On failure path_
    // stays empty, which the destructor checks before removing anything.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
