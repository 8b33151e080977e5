#include "hop/schedule.h"

#include <utility>

namespace hop {

Schedule::Schedule(uint64_t min_hop_seconds, uint64_t jitter_seconds, size_t endpoint_count, Draw draw)
    : min_hop_seconds_(min_hop_seconds),
      jitter_seconds_(jitter_seconds),
      endpoint_count_(endpoint_count),
      draw_(std::move(draw)) {}

Schedule::TimePoint Schedule::start_pause(TimePoint now) {
    // The generator takes no bound below 1, so no jitter means no draw.
    uint64_t seconds = min_hop_seconds_;
    if (jitter_seconds_ > 0) seconds += static_cast<uint64_t>(draw_(static_cast<int64_t>(jitter_seconds_)));
    pause_ = std::chrono::seconds(seconds);
    return now + pause_;
}

size_t Schedule::pick_endpoint() { return static_cast<size_t>(draw_(static_cast<int64_t>(endpoint_count_))); }

}  // namespace hop
