/*
 * Derives rates from a cumulative arrival timeline by subtracting the byte counts that bytes_at
 * interpolates at two times. split_ramp needs the steady rate first, because its ramp search
 * compares 1 s windows with a fraction of that rate. The binary search relies on points sorted by
 * time.
 */
#include "ramp.h"

#include <algorithm>

namespace kcpbench {

double bytes_at(std::span<const Point> points, double t) {
    if (points.empty()) return 0;
    if (t <= points.front().seconds) return points.front().bytes;
    if (t >= points.back().seconds) return points.back().bytes;
    // The clamps above leave t strictly inside the timeline, so hi is a real point and hi - 1
    // exists. Between {1 s, 100} and {3 s, 500}, t = 1.5 gives 100 + 400 * 0.5 / 2 = 200.
    auto hi = std::upper_bound(points.begin(), points.end(), t, [](double v, const Point& p) { return v < p.seconds; });
    auto lo = hi - 1;
    double span = hi->seconds - lo->seconds;
    if (span <= 0) return hi->bytes;
    return lo->bytes + (hi->bytes - lo->bytes) * (t - lo->seconds) / span;
}

Ramp split_ramp(std::span<const Point> points) {
    Ramp r;
    if (points.size() < 3 || points.back().seconds < 2 * kWindowSeconds) {
        r.error = "the run is too short to tell its ramp from its steady part (under 2 s)";
        return r;
    }
    r.seconds = points.back().seconds;
    double half = r.seconds / 2;
    r.steady_rate = (points.back().bytes - bytes_at(points, half)) / (r.seconds - half);
    if (r.steady_rate <= 0) {
        r.error = "nothing arrived in the second half of the run";
        return r;
    }
    // Window ends every 10 ms: finer than the 100 ms flushes, so the
    // crossing is not missed between two of them.
    double need = kReachedFraction * r.steady_rate * kWindowSeconds;
    bool found = false;
    for (int i = 0; !found; i++) {
        double t = kWindowSeconds + 0.01 * i;
        if (t > r.seconds) break;
        if (bytes_at(points, t) - bytes_at(points, t - kWindowSeconds) >= need) {
            r.ramp_seconds = t;
            found = true;
        }
    }
    if (!found) {
        r.error = "no 1 s window reached 90% of the steady rate";
        return r;
    }
    r.settled = r.ramp_seconds <= half;
    r.ok = true;
    return r;
}

std::vector<double> window_rates(std::span<const Point> points, double step) {
    std::vector<double> rates;
    if (points.empty() || step <= 0) return rates;
    double end = points.back().seconds;
    // The 1e-9 keeps a last window whose end rounds just past the timeline; a partial tail is
    // dropped, so 2.5 s at step 1 gives two rates.
    for (int i = 1; step * i <= end + 1e-9; i++)
        rates.push_back((bytes_at(points, step * i) - bytes_at(points, step * (i - 1))) / step);
    return rates;
}

}  // namespace kcpbench
