// Splits a bulk transfer's arrival timeline into its ramp and its steady
// part, so that a slow start and a low ceiling show as two figures instead
// of one average that mixes them.
//
// Definitions (the report prints them too):
//   steady rate  bytes that arrived over the second half of the run's time,
//                divided by that half. A run must be at least twice as long
//                as its ramp for this to be the steady state; `settled`
//                says whether it was.
//   ramp         from the first byte to the end of the first 1-second window
//                whose rate reaches 90% of the steady rate (so never below
//                1 s). Flushes come every 100 ms, so a 1 s window holds 10 or
//                11 of them; a window can read up to ~10% high while the rate
//                still climbs.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace kcpbench {

struct Point {
    double seconds = 0;  // since the first byte arrived
    double bytes = 0;    // all that had arrived by then
};

struct Ramp {
    bool ok = false;
    std::string error;        // why the timeline could not be split
    double seconds = 0;       // the whole timeline, first to last byte
    double steady_rate = 0;   // bytes/s
    double ramp_seconds = 0;  // see above
    bool settled = false;     // the ramp ended before the steady half began
};

inline constexpr double kWindowSeconds = 1.0;
inline constexpr double kReachedFraction = 0.9;

// Bytes arrived by time `t`, linear between points (the points of one run
// are a few tens of ms apart). Clamped to the ends.
double bytes_at(std::span<const Point> points, double t);

// `points` in time order, starting at {0, 0}.
Ramp split_ramp(std::span<const Point> points);

// The rate of each `step`-long window from 0 to the end, for a timeline
// print-out.
std::vector<double> window_rates(std::span<const Point> points, double step);

}  // namespace kcpbench
