#include "hop/schedule.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace hop {

int64_t secure_below(int64_t n) {
    if (n <= 1) return 0;
    if (n <= static_cast<int64_t>(UINT32_MAX))
        return static_cast<int64_t>(randombytes_uniform(static_cast<uint32_t>(n)));
    // Wider bounds only come from absurd endpoint counts; reject the top
    // partial range so no value is likelier than another.
    const auto bound = static_cast<uint64_t>(n);
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        uint64_t v = 0;
        randombytes_buf(&v, sizeof v);
        if (v < limit) return static_cast<int64_t>(v % bound);
    }
}

Schedule::Schedule(uint64_t min_hop_seconds, uint64_t jitter_seconds, size_t endpoint_count, Draw draw)
    : min_hop_seconds_(std::min(min_hop_seconds, kMaxHopSeconds)),
      jitter_seconds_(std::min(jitter_seconds, kMaxHopSeconds)),
      draw_(std::move(draw)),
      endpoints_(endpoint_count) {}

Schedule::TimePoint Schedule::start_pause(TimePoint now) {
    // The generator takes no bound below 1, so no jitter means no draw.
    uint64_t seconds = min_hop_seconds_;
    if (jitter_seconds_ > 0) seconds += static_cast<uint64_t>(draw_(static_cast<int64_t>(jitter_seconds_)));
    seconds = std::clamp<uint64_t>(seconds, kMinPause.count(), kMaxHopSeconds);
    pause_ = std::chrono::seconds(seconds);
    return now + pause_;
}

Schedule::TimePoint Schedule::next_due(TimePoint now) {
    TimePoint due;
    if (failover_) {
        last_wait_ = Wait::kFailover;
        due = now;
    } else if (retry_) {
        last_wait_ = Wait::kRetry;
        due = now + kRetryDelay;
    } else {
        last_wait_ = Wait::kPause;
        due = start_pause(now);
    }
    return std::max(due, earliest_free(now));
}

Schedule::TimePoint Schedule::earliest_free(TimePoint now) const {
    TimePoint earliest = TimePoint::max();
    for (const auto& e : endpoints_) {
        if (e.until <= now) return now;
        earliest = std::min(earliest, e.until);
    }
    return endpoints_.empty() ? now : earliest;
}

size_t Schedule::pick_endpoint(TimePoint now) {
    // While nothing backs off this is one draw over every endpoint, the
    // same choice as a schedule without back-off makes.
    std::vector<size_t> free;
    free.reserve(endpoints_.size());
    size_t first_end = 0;
    for (size_t i = 0; i < endpoints_.size(); i++) {
        if (endpoints_[i].until <= now) free.push_back(i);
        if (endpoints_[i].until < endpoints_[first_end].until) first_end = i;
    }
    if (free.empty()) return first_end;
    return free[static_cast<size_t>(draw_(static_cast<int64_t>(free.size())))];
}

void Schedule::back_off(size_t endpoint, TimePoint now) {
    Endpoint& e = endpoints_[endpoint];
    // Past the ninth failure the doubling has long reached the cap.
    uint32_t doublings = std::min<uint32_t>(e.failures, 16);
    auto wait = std::min<std::chrono::seconds>(kFirstBackoff * (int64_t{1} << doublings), kLongestBackoff);
    e.failures++;
    e.until = now + wait;
}

void Schedule::dial_failed(size_t endpoint, TimePoint now) {
    back_off(endpoint, now);
    retry_ = true;
    failover_ = false;
}

void Schedule::dial_succeeded(size_t endpoint) {
    endpoints_[endpoint] = Endpoint{};
    retry_ = false;
    failover_ = false;
}

void Schedule::stream_lost(size_t endpoint, TimePoint now) {
    back_off(endpoint, now);
    failover_ = true;
}

void Schedule::suspect(size_t endpoint, TimePoint now) { back_off(endpoint, now); }

}  // namespace hop
