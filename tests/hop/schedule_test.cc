#include "hop/schedule.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

using std::chrono::seconds;
using TimePoint = hop::Schedule::TimePoint;

// Gives the scripted values in order and keeps the bound of every draw, so
// a test sees both what the schedule made of a draw and which draws it took.
struct ScriptedDraws {
    std::deque<int64_t> values;
    std::vector<int64_t> bounds;

    hop::Schedule::Draw draw() {
        return [this](int64_t n) {
            bounds.push_back(n);
            EXPECT_FALSE(values.empty()) << "a draw below " << n << " past the script";
            if (values.empty()) return int64_t{0};
            int64_t v = values.front();
            values.pop_front();
            EXPECT_LT(v, n) << "the script gives a value the bound does not allow";
            return v;
        };
    }
};

const TimePoint kStart = TimePoint{} + seconds(1000);

struct OneHop {
    const char* name;
    uint64_t min_hop_seconds;
    uint64_t jitter_seconds;
    size_t endpoint_count;
    std::deque<int64_t> draws;
    seconds pause;
    size_t endpoint;
    std::vector<int64_t> bounds;
};

TEST(Schedule, OneHopFromItsDraws) {
    const OneHop cases[] = {
        {"pause is min plus the jitter draw", 5, 5, 4, {3, 2}, seconds(8), 2, {5, 4}},
        {"a zero draw pauses min", 5, 5, 4, {0, 0}, seconds(5), 0, {5, 4}},
        {"the top jitter draw", 1, 10, 7, {9, 6}, seconds(10), 6, {10, 7}},
        {"no jitter takes no draw for the pause", 5, 0, 4, {3}, seconds(5), 3, {4}},
        {"no jitter and no minimum hops at once", 0, 0, 3, {1}, seconds(0), 1, {3}},
        {"jitter 1 draws below 1", 2, 1, 2, {0, 1}, seconds(2), 1, {1, 2}},
        {"one endpoint is still drawn for", 3, 0, 1, {0}, seconds(3), 0, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDraws script{c.draws, {}};
        hop::Schedule schedule(c.min_hop_seconds, c.jitter_seconds, c.endpoint_count, script.draw());

        EXPECT_EQ(schedule.start_pause(kStart), kStart + c.pause);
        EXPECT_EQ(schedule.pause(), c.pause);
        EXPECT_EQ(schedule.pick_endpoint(), c.endpoint);
        EXPECT_EQ(script.bounds, c.bounds);
        EXPECT_TRUE(script.values.empty());
    }
}

// The client's loop on a virtual clock: pause, pick, a dial that takes a
// while, takeover, then the next pause from the takeover on. Each retirement
// is one pause after its takeover: the pause that led to that hop, which the
// loop asks for at the takeover, before the next pause is drawn.
TEST(Schedule, HopsInSequenceRetireOnePauseAfterTakeover) {
    struct Step {
        int64_t jitter_draw;
        int64_t endpoint_draw;
        seconds dial_time;
        seconds hop_due;  // from kStart
        seconds retire_due;
    };
    const Step steps[] = {
        {3, 1, seconds(0), seconds(8), seconds(16)},
        {0, 0, seconds(2), seconds(13), seconds(20)},
        {4, 2, seconds(1), seconds(24), seconds(34)},
        {1, 2, seconds(0), seconds(31), seconds(37)},
    };
    ScriptedDraws script;
    for (const auto& s : steps) script.values.insert(script.values.end(), {s.jitter_draw, s.endpoint_draw});
    hop::Schedule schedule(5, 5, 3, script.draw());

    TimePoint now = kStart;
    for (size_t i = 0; i < std::size(steps); i++) {
        SCOPED_TRACE(i);
        const auto& s = steps[i];
        TimePoint due = schedule.start_pause(now);
        EXPECT_EQ(due, kStart + s.hop_due);
        EXPECT_EQ(schedule.pick_endpoint(), static_cast<size_t>(s.endpoint_draw));
        now = due + s.dial_time;
        EXPECT_EQ(schedule.retire_due(now), kStart + s.retire_due);
    }
    // Pause, then endpoint, for every hop: the order production's shared
    // generator has always been drawn in.
    EXPECT_EQ(script.bounds, (std::vector<int64_t>{5, 3, 5, 3, 5, 3, 5, 3}));
}

}  // namespace
