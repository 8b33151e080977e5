// A censor's faults as nftables rules inside one network namespace, per
// endpoint port, changed while traffic flows. Each port has an input and an
// output chain of its own, reached only from packets on the namespace's wire
// (never loopback, where the bridge side's own connections take ephemeral
// ports that can equal a seeded one); every change replaces that port's
// rules in one nft transaction, so no packet sees half a fault.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace censor {

enum class Cut {
    kDrop,   // the stream's packets vanish from now on, both ways
    kReset,  // the next segment the client sends is answered with a TCP reset
};

class Firewall {
public:
    // `link` is the interface the client's packets come in by.
    Firewall(std::string netns, std::string link);
    ~Firewall();
    Firewall(const Firewall&) = delete;
    Firewall& operator=(const Firewall&) = delete;

    // Each returns empty on success, else nft's words.
    std::string setup();
    // New and established TCP alike get a reset, UDP an ICMP port unreachable.
    std::string refuse(int port);
    // Every packet to or from the port is dropped silently.
    std::string blackhole(int port);
    // Streams established before now die as `how` says; new ones still
    // connect and live.
    std::string cut(int port, Cut how);
    // `percent` of the UDP datagrams each way are dropped at random.
    std::string lossy_udp(int port, int percent);
    // The port is open again.
    std::string clear(int port);

    // The rules as nft lists them, for failure messages.
    std::string rules() const;

private:
    std::string replace(int port, const std::vector<std::string>& in_rules, const std::string& out_rule);

    std::string netns_, link_;
    std::set<int> ports_;
    bool made_ = false;
    int cuts_ = 0;
};

}  // namespace censor
