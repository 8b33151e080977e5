// How many handshakes may be under way at once, in total and from one source
// address. A handshake costs a buffer and a descriptor until its deadline,
// and a refused one is held open just as long (see obfs4_server.h), so
// without a cap one source could hold every descriptor the process has.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace server {

class HandshakeLimits {
public:
    HandshakeLimits(size_t total, size_t per_source) : total_cap_(total), per_source_cap_(per_source) {}

    // A place among the handshakes under way, given back when the last copy goes.
    class Slot {
    public:
        Slot(HandshakeLimits* owner, asio::ip::address source) : owner_(owner), source_(std::move(source)) {}
        ~Slot() { owner_->leave(source_); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        HandshakeLimits* owner_;
        asio::ip::address source_;
    };

    // No slot when either cap is reached. Safe from any thread; the limits
    // must outlive every slot.
    std::unique_ptr<Slot> enter(const asio::ip::address& source);

    size_t under_way() const;

private:
    void leave(const asio::ip::address& source);
    // An IPv6 client is counted by its /64: one host usually has a whole one.
    static asio::ip::address source_key(const asio::ip::address& a);

    struct AddressHash {
        size_t operator()(const asio::ip::address& a) const;
    };

    size_t total_cap_, per_source_cap_;
    mutable std::mutex mu_;
    size_t total_ = 0;
    std::unordered_map<asio::ip::address, size_t, AddressHash> per_source_;
};

}  // namespace server
