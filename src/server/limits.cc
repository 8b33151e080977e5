/*
 * Counts handshakes in total and per source key under one mutex. enter() raises both counts and
 * hands out a Slot, whose destructor calls leave() with the same key to lower them again.
 */
#include "server/limits.h"

#include <functional>
#include <string_view>

namespace server {

asio::ip::address HandshakeLimits::source_key(const asio::ip::address& a) {
    if (!a.is_v6()) return a;
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    // Clears the low 8 of the 16 bytes, so 2001:db8:1:2::5 and 2001:db8:1:2::9 share one count.
    for (size_t i = 8; i < bytes.size(); i++) bytes[i] = 0;
    return asio::ip::address_v6(bytes);
}

size_t HandshakeLimits::AddressHash::operator()(const asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<uint32_t>()(a.to_v4().to_uint());
    auto b = a.to_v6().to_bytes();
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::unique_ptr<HandshakeLimits::Slot> HandshakeLimits::enter(const asio::ip::address& source) {
    auto key = source_key(source);
    std::lock_guard lk(mu_);
    if (total_ >= total_cap_) return nullptr;
    auto& n = per_source_[key];
    if (n >= per_source_cap_) {
        // operator[] may just have inserted this entry; with a per-source cap of 0 it would
        // otherwise stay behind at zero.
        if (n == 0) per_source_.erase(key);
        return nullptr;
    }
    n++;
    total_++;
    return std::make_unique<Slot>(this, key);
}

void HandshakeLimits::leave(const asio::ip::address& key) {
    std::lock_guard lk(mu_);
    total_--;
    auto it = per_source_.find(key);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

size_t HandshakeLimits::under_way() const {
    std::lock_guard lk(mu_);
    return total_;
}

}  // namespace server
