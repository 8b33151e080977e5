// Network namespaces that a test makes for itself: two of them joined by a
// veth pair stand for the user's machine and the server's. Deleting a
// namespace takes its end of the wire, its tun devices and its firewall
// with it, so the destructor leaves nothing behind even when a test fails.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Runs a command to its end and returns its exit status (-1 when it does not
// end within the limit, which also stops it); `out` receives its output.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

class NetnsPair {
public:
    static constexpr const char* kClientAddr = "10.99.0.1";
    static constexpr const char* kServerAddr = "10.99.0.2";
    static constexpr const char* kClientLink = "vc";
    static constexpr const char* kServerLink = "vs";

    // The names end in this process's PID, so test programs run side by
    // side do not meet.
    explicit NetnsPair(const std::string& prefix = "corvane");
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // The second addresses (add_second_addresses): IPv6 on the same wire,
    // and for the server one more of each family on subnets of their own.
    // The server's answers to the client go out from kServerAddr and
    // kServerAddr6 unless a program says otherwise.
    static constexpr const char* kClientAddr6 = "fd00:99::1";
    static constexpr const char* kServerAddr6 = "fd00:99::2";
    static constexpr const char* kServerOtherAddr = "10.99.1.2";
    static constexpr const char* kServerOtherAddr6 = "fd00:99:1::2";

    // Empty on success, else what went wrong.
    std::string make();
    // After make(): the addresses above, and routes that take the client
    // to the server's other subnets over the same wire.
    std::string add_second_addresses();
    const std::string& client() const { return client_; }
    const std::string& server() const { return server_; }

private:
    std::string client_, server_;
    std::vector<std::string> made_;
};

// Runs `fn` on a thread of its own that has entered network namespace `ns`:
// the sockets it makes belong to that namespace for their whole life,
// whichever thread uses them later. False when the namespace cannot be
// entered.
bool run_in_netns(const std::string& ns, const std::function<void()>& fn);

// A non-blocking UDP socket made in network namespace `ns` and bound to
// `ip` on a free port (both families when `ip` is ::); -1 when it cannot be.
int udp_socket_in(const std::string& ns, const std::string& ip);

struct UdpDatagram {
    std::vector<uint8_t> bytes;
    asio::ip::udp::endpoint from;
};
// The next datagram `fd` receives within `limit`, with its source.
std::optional<UdpDatagram> next_datagram(int fd, std::chrono::milliseconds limit = std::chrono::seconds(2));

// A directory under /tmp, removed with everything in it by the destructor;
// path() is empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "corvane");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testsupport
