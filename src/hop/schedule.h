// When hopping mode moves to a new stream, where it moves, and when the
// stream it left is closed, apart from the sockets and timers that carry it
// out: the caller passes the time in and sleeps until the answer says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace hop {

class Schedule {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // A value in [0, n) for an n of 1 or more. Hops draw from the one
    // generator the whole client shares, so the order of the draws is part
    // of what a run does: one for the pause (none when there is no jitter),
    // then one for the endpoint.
    using Draw = std::function<int64_t(int64_t n)>;

    Schedule(uint64_t min_hop_seconds, uint64_t jitter_seconds, size_t endpoint_count, Draw draw);

    // Begins the pause before the next hop at `now` and says when that hop
    // is due: min_hop_seconds plus a draw below the jitter.
    TimePoint start_pause(TimePoint now);
    // The length of the pause start_pause began last.
    std::chrono::seconds pause() const { return pause_; }
    // The index of the endpoint this hop dials; needs an endpoint count of
    // 1 or more.
    size_t pick_endpoint();
    // When a newly dialed stream took over at `takeover`, the oldest one
    // still open is closed one pause (the one that led to this hop) later:
    // the replies on their way over it get that long to arrive.
    TimePoint retire_due(TimePoint takeover) const { return takeover + pause_; }

private:
    uint64_t min_hop_seconds_;
    uint64_t jitter_seconds_;
    size_t endpoint_count_;
    Draw draw_;
    std::chrono::seconds pause_{0};
};

}  // namespace hop
