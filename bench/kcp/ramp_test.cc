#include "ramp.h"

#include <gtest/gtest.h>

#include <functional>

namespace kcpbench {
namespace {

// What the sink would print for a sender whose rate (bytes/s) at time t is
// rate(t): a point each time 16 KiB more has arrived. With `flushes`, the
// bytes of each 100 ms arrive together in the first 2 ms of it, as KCP's
// timer-driven flushes deliver them.
std::vector<Point> timeline(const std::function<double(double)>& rate, double seconds, bool flushes) {
    const double every = 16 * 1024, dt = 0.0005;
    std::vector<Point> out{{0, 0}};
    double total = 0, mark = every;
    for (int i = 1; i * dt <= seconds; i++) {
        double t = i * dt;
        double r = rate(t);
        if (flushes) r = i % 200 < 4 ? r * 200 / 4 : 0;  // 200 steps a flush, 4 of them in 2 ms
        total += r * dt;
        while (total >= mark) {
            out.push_back({t, mark});
            mark += every;
        }
    }
    if (total > out.back().bytes) out.push_back({seconds, total});
    return out;
}

TEST(KcpRamp, SplitsRampFromSteadyRate) {
    auto flat = [](double) { return 400e3; };
    auto climb20 = [](double t) { return t < 20 ? 400e3 * t / 20 : 400e3; };
    auto climb40 = [](double t) { return t < 40 ? 400e3 * t / 40 : 400e3; };
    // A 1 s window ending at t averages the linear climb at t - 0.5, which
    // reaches 90% of 400 KB/s at 18 s: the ramp ends at 18.5 s.
    struct Case {
        const char* name;
        std::function<double(double)> rate;
        double seconds;
        bool flushes;
        double steady, ramp, ramp_tolerance;
        bool settled;
    } cases[] = {
        {"flat", flat, 60, false, 400e3, 1.0, 0.01, true},
        {"flat in flushes", flat, 60, true, 400e3, 1.0, 0.11, true},
        {"20 s climb", climb20, 60, false, 400e3, 18.5, 0.05, true},
        {"20 s climb in flushes", climb20, 60, true, 400e3, 18.5, 1.0, true},
        // The second half starts at 30 s, inside the climb: its average
        // (383 KB/s) is no steady rate, and the figures must say so.
        {"40 s climb, run too short", climb40, 60, false, 383.3e3, 35.0, 0.05, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto points = timeline(c.rate, c.seconds, c.flushes);
        auto r = split_ramp(points);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_NEAR(r.steady_rate, c.steady, c.steady * 0.01);
        EXPECT_NEAR(r.ramp_seconds, c.ramp, c.ramp_tolerance);
        EXPECT_EQ(r.settled, c.settled);
        EXPECT_NEAR(r.seconds, c.seconds, 0.01);
    }
}

TEST(KcpRamp, RefusesTimelinesItCannotSplit) {
    auto flat = [](double) { return 400e3; };
    EXPECT_FALSE(split_ramp(timeline(flat, 1.5, false)).ok);
    EXPECT_FALSE(split_ramp(std::vector<Point>{{0, 0}}).ok);
    // Everything arrived early and then nothing: there is no steady part.
    std::vector<Point> stalled = timeline(flat, 5, false);
    stalled.push_back({20, stalled.back().bytes});
    auto r = split_ramp(stalled);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
}

TEST(KcpRamp, WindowRatesFollowTheTimeline) {
    auto climb = [](double t) { return t < 4 ? 100e3 * t : 400e3; };
    auto rates = window_rates(timeline(climb, 8, false), 1.0);
    ASSERT_EQ(rates.size(), 8u);
    double want[] = {50e3, 150e3, 250e3, 350e3, 400e3, 400e3, 400e3, 400e3};
    for (size_t i = 0; i < rates.size(); i++) EXPECT_NEAR(rates[i], want[i], 16 * 1024) << "second " << i + 1;
}

}  // namespace
}  // namespace kcpbench
