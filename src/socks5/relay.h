// The relays that run once a command is established: both directions of a
// TCP pair, and the datagrams of a UDP association.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/stream.h"
#include "socks5/conn.h"
#include "socks5/request.h"

namespace socks5 {

// Receives what ended one direction of a relay as soon as it ends: called
// once per direction, with no error for a clean end.
using RelayReport = std::function<void(const base::Error& err)>;

// Relays client and remote both ways until both directions have ended, then
// closes both. What one side's end means for the other is the half-close
// policy in relay.cc.
asio::awaitable<void> relay_tcp(base::StreamPtr client, base::StreamPtr remote, RelayReport report);

// The targets a UDP association sent to lately, the most recent first, at
// most `capacity` of them: a client that names a million targets must not
// make the relay remember a million.
class RecentTargets {
public:
    explicit RecentTargets(size_t capacity) : capacity_(capacity) {}
    // Makes `target` the most recent, forgetting the least recent one when
    // the set is full.
    void touch(const std::string& target);
    bool contains(const std::string& target) const { return where_.count(target) != 0; }
    size_t size() const { return order_.size(); }

private:
    size_t capacity_;
    std::list<std::string> order_;
    std::unordered_map<std::string, std::list<std::string>::iterator> where_;
};

// How many targets one UDP association remembers for replies.
inline constexpr size_t kUdpTargetsKept = 4096;

// Returns when the association is over and has closed the UDPConn.
asio::awaitable<base::Error> relay_udp(std::shared_ptr<UDPConn> server, Request request);

}  // namespace socks5
