// When hopping mode moves to a new stream, where it moves, and when the
// stream it left is closed, apart from the sockets and timers that carry it
// out: the caller passes the time in and sleeps until the answer says.
//
// Endpoints that failed (a dial that did not work, a stream that broke) are
// left alone until their back-off ends, and a failure brings the next hop
// forward: a lost stream is replaced at once, a failed dial is tried again
// after a short wait. While nothing fails the schedule is the plain one:
// pause, random endpoint, retire the oldest stream one pause later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace hop {

// The longest pause a schedule makes, and the most -m plus -j may ask for:
// a tunnel that moves less than once a day does not hop, and the bound keeps
// every sum and every time point far from overflow.
inline constexpr uint64_t kMaxHopSeconds = 86400;
// No pause is shorter: a zero pause would hop as fast as handshakes go,
// which loads the bridge and shows the client to anyone watching.
inline constexpr std::chrono::seconds kMinPause{1};
// The wait after a hop whose dial failed, instead of a whole pause.
inline constexpr std::chrono::seconds kRetryDelay{1};
// An endpoint's first back-off, doubled with every failure in a row up to
// the longest; a success clears it.
inline constexpr std::chrono::seconds kFirstBackoff{2};
inline constexpr std::chrono::seconds kLongestBackoff{300};
// A dial that replaces a lost stream and has not finished after this long
// gets a rival toward another endpoint, up to kMostRivals dials at once: a
// blocked endpoint that swallows the handshake in silence only shows it by
// the time it takes, and the tunnel is down meanwhile.
inline constexpr std::chrono::seconds kRivalAfter{1};
inline constexpr size_t kMostRivals = 3;

// A value in [0, n) for an n of 1 or more from the system's cryptographic
// source: an observer who sees some hops learns nothing of the next.
int64_t secure_below(int64_t n);

class Schedule {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // A value in [0, n) for an n of 1 or more. The order of the draws is
    // part of what a run does: one for the pause (none when there is no
    // jitter), then one for the endpoint.
    using Draw = std::function<int64_t(int64_t n)>;

    // Why the next hop is due when next_due says.
    enum class Wait {
        kPause,     // the regular pause
        kRetry,     // the last dial failed
        kFailover,  // a stream was lost
    };

    Schedule(uint64_t min_hop_seconds, uint64_t jitter_seconds, size_t endpoint_count, Draw draw);

    // Begins the pause before the next hop at `now` and says when that hop
    // is due: min_hop_seconds plus a draw below the jitter, at least
    // kMinPause and at most kMaxHopSeconds.
    TimePoint start_pause(TimePoint now);
    // When the next hop is due, from `now`: at once after a lost stream, a
    // retry delay after a failed dial, else a fresh pause (start_pause).
    // Never before the earliest end of a back-off when every endpoint is
    // backing off.
    TimePoint next_due(TimePoint now);
    // What the last next_due answered for.
    Wait last_wait() const { return last_wait_; }
    // The length of the pause start_pause began last.
    std::chrono::seconds pause() const { return pause_; }
    // The index of the endpoint this hop dials: a random one of those not
    // backing off at `now`, else the one whose back-off ends first (no
    // draw then). Needs an endpoint count of 1 or more.
    size_t pick_endpoint(TimePoint now);
    // When a newly dialed stream took over at `takeover`, the oldest one
    // still open is closed one pause (the one that led to this hop) later:
    // the replies on their way over it get that long to arrive.
    TimePoint retire_due(TimePoint takeover) const { return takeover + pause_; }

    // A dial to `endpoint` failed at `now`: it backs off, and the next hop
    // is a retry.
    void dial_failed(size_t endpoint, TimePoint now);
    // A dial to `endpoint` worked: its back-off is cleared, and a lost
    // stream waiting for a replacement has one.
    void dial_succeeded(size_t endpoint);
    // A stream to `endpoint` broke at `now`: the endpoint backs off and the
    // next hop is due at once.
    void stream_lost(size_t endpoint, TimePoint now);
    // `endpoint` looks blocked at `now` (a dial that takes too long, a stream
    // whose data goes unanswered) without having failed: it backs off, so
    // that the next pick avoids it, and the hop stays due when it was.
    void suspect(size_t endpoint, TimePoint now);
    // Whether the hop due now replaces a lost stream, so that its dial gets
    // rivals when it is slow.
    bool replacing() const { return last_wait_ == Wait::kFailover; }
    // Until when `endpoint` backs off (a time in the past when it does not).
    TimePoint backoff_end(size_t endpoint) const { return endpoints_[endpoint].until; }

private:
    struct Endpoint {
        uint32_t failures = 0;
        TimePoint until{};
    };
    void back_off(size_t endpoint, TimePoint now);
    // The earliest back-off end when every endpoint backs off at `now`.
    TimePoint earliest_free(TimePoint now) const;

    uint64_t min_hop_seconds_;
    uint64_t jitter_seconds_;
    Draw draw_;
    std::vector<Endpoint> endpoints_;
    std::chrono::seconds pause_{0};
    bool retry_ = false;
    bool failover_ = false;
    Wait last_wait_ = Wait::kPause;
};

}  // namespace hop
