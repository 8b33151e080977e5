#include "hop/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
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
        {"no jitter and no minimum still pauses a second", 0, 0, 3, {1}, seconds(1), 1, {3}},
        {"a zero draw with no minimum pauses a second", 0, 3, 3, {0, 2}, seconds(1), 2, {3, 3}},
        {"a minimum past a day pauses a day", 100000, 0, 1, {0}, seconds(86400), 0, {1}},
        {"minimum and jitter draw past a day pause a day", 86000, 1000, 1, {999, 0}, seconds(86400), 0, {1000, 1}},
        {"jitter 1 draws below 1", 2, 1, 2, {0, 1}, seconds(2), 1, {1, 2}},
        {"one endpoint is still drawn for", 3, 0, 1, {0}, seconds(3), 0, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDraws script{c.draws, {}};
        hop::Schedule schedule(c.min_hop_seconds, c.jitter_seconds, c.endpoint_count, script.draw());

        EXPECT_EQ(schedule.start_pause(kStart), kStart + c.pause);
        EXPECT_EQ(schedule.pause(), c.pause);
        EXPECT_EQ(schedule.pick_endpoint(kStart + c.pause), c.endpoint);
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
        EXPECT_EQ(schedule.pick_endpoint(due), static_cast<size_t>(s.endpoint_draw));
        now = due + s.dial_time;
        EXPECT_EQ(schedule.retire_due(now), kStart + s.retire_due);
    }
    // Pause, then endpoint, for every hop: the order production's shared
    // generator has always been drawn in.
    EXPECT_EQ(script.bounds, (std::vector<int64_t>{5, 3, 5, 3, 5, 3, 5, 3}));
}

// The regular loop goes through next_due as the client does; with no
// failure it is start_pause, draw for draw.
TEST(Schedule, NextDueWithoutFailuresIsThePlainPause) {
    ScriptedDraws script{{2, 1, 0, 0}, {}};
    hop::Schedule schedule(5, 5, 3, script.draw());
    EXPECT_EQ(schedule.next_due(kStart), kStart + seconds(7));
    EXPECT_EQ(schedule.last_wait(), hop::Schedule::Wait::kPause);
    EXPECT_EQ(schedule.pick_endpoint(kStart + seconds(7)), 1u);
    schedule.dial_succeeded(1);
    EXPECT_EQ(schedule.next_due(kStart + seconds(7)), kStart + seconds(12));
    EXPECT_EQ(schedule.last_wait(), hop::Schedule::Wait::kPause);
    EXPECT_EQ(schedule.pick_endpoint(kStart + seconds(12)), 0u);
    EXPECT_EQ(script.bounds, (std::vector<int64_t>{5, 3, 5, 3}));
}

// Back-off of one endpoint failing again and again: 2 s, doubled with every
// failure in a row, capped at 5 minutes, and cleared by a success.
TEST(Schedule, BackoffDoublesToItsCapAndASuccessClearsIt) {
    hop::Schedule schedule(5, 0, 2, [](int64_t) { return int64_t{0}; });
    const int64_t expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    TimePoint now = kStart;
    for (int64_t wait : expected) {
        SCOPED_TRACE(wait);
        schedule.dial_failed(0, now);
        EXPECT_EQ(schedule.backoff_end(0), now + seconds(wait));
        now += seconds(1);
    }
    // Many more failures must not wrap the doubling.
    for (int i = 0; i < 100; i++) schedule.stream_lost(0, now);
    EXPECT_EQ(schedule.backoff_end(0), now + seconds(300));

    schedule.dial_succeeded(0);
    EXPECT_LE(schedule.backoff_end(0), now);
    schedule.dial_failed(0, now);
    EXPECT_EQ(schedule.backoff_end(0), now + seconds(2));
    // The other endpoint kept its own record all along.
    EXPECT_LE(schedule.backoff_end(1), kStart);
}

// The endpoint draw is over the endpoints not backing off, in index order;
// when every one backs off the one whose back-off ends first is taken
// without a draw, and the hop waits for that end.
TEST(Schedule, PickSkipsEndpointsBackingOff) {
    ScriptedDraws script;
    hop::Schedule schedule(5, 0, 4, script.draw());
    schedule.dial_failed(1, kStart);               // until +2
    schedule.dial_failed(3, kStart);               // until +2
    schedule.dial_failed(3, kStart + seconds(1));  // until +5

    script.values = {0, 1};
    EXPECT_EQ(schedule.pick_endpoint(kStart + seconds(1)), 0u);
    EXPECT_EQ(schedule.pick_endpoint(kStart + seconds(1)), 2u);
    EXPECT_EQ(script.bounds, (std::vector<int64_t>{2, 2}));

    // At +2 endpoint 1's back-off has ended: it is drawable again.
    script.values = {1};
    EXPECT_EQ(schedule.pick_endpoint(kStart + seconds(2)), 1u);
    EXPECT_EQ(script.bounds.back(), 3);

    schedule.dial_failed(0, kStart + seconds(2));  // until +4
    schedule.dial_failed(1, kStart + seconds(2));  // 2nd in a row: until +6
    schedule.dial_failed(2, kStart + seconds(2));  // until +4
    size_t draws = script.bounds.size();
    // All four back off; 0 and 2 end first (+4), the lower index wins.
    EXPECT_EQ(schedule.pick_endpoint(kStart + seconds(3)), 0u);
    EXPECT_EQ(script.bounds.size(), draws);
    // The retry waits for that end instead of dialing inside a back-off.
    EXPECT_EQ(schedule.next_due(kStart + seconds(2)), kStart + seconds(4));
    EXPECT_EQ(schedule.last_wait(), hop::Schedule::Wait::kRetry);
}

// What a failure does to the time of the next hop, from a regular run at
// kStart with three endpoints, none backing off before the event.
TEST(Schedule, FailuresBringTheNextHopForward) {
    struct Case {
        const char* name;
        std::function<void(hop::Schedule&)> event;
        hop::Schedule::Wait wait;
        seconds due;  // after kStart
    };
    const Case cases[] = {
        {"nothing failed: a whole pause", [](hop::Schedule&) {}, hop::Schedule::Wait::kPause, seconds(8)},
        {"a failed dial: the short retry", [](hop::Schedule& s) { s.dial_failed(1, kStart); },
         hop::Schedule::Wait::kRetry, seconds(1)},
        {"a lost stream: at once", [](hop::Schedule& s) { s.stream_lost(0, kStart); }, hop::Schedule::Wait::kFailover,
         seconds(0)},
        {"a lost stream during a dial that then failed: the retry",
         [](hop::Schedule& s) {
             s.stream_lost(0, kStart);
             s.dial_failed(2, kStart);
         },
         hop::Schedule::Wait::kRetry, seconds(1)},
        {"a lost stream replaced by a dial that worked: a whole pause",
         [](hop::Schedule& s) {
             s.stream_lost(0, kStart);
             s.dial_succeeded(2);
         },
         hop::Schedule::Wait::kPause, seconds(8)},
        {"a failed dial, then one that worked: a whole pause",
         [](hop::Schedule& s) {
             s.dial_failed(1, kStart);
             s.dial_succeeded(2);
         },
         hop::Schedule::Wait::kPause, seconds(8)},
        {"every endpoint lost: when the first back-off ends",
         [](hop::Schedule& s) {
             s.stream_lost(0, kStart);
             s.stream_lost(1, kStart);
             s.dial_failed(1, kStart);  // back-off 4 s
             s.stream_lost(2, kStart);
         },
         hop::Schedule::Wait::kFailover, seconds(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hop::Schedule schedule(5, 5, 3, [](int64_t n) { return n == 5 ? int64_t{3} : int64_t{0}; });
        c.event(schedule);
        EXPECT_EQ(schedule.next_due(kStart), kStart + c.due);
        EXPECT_EQ(schedule.last_wait(), c.wait);
    }
}

// A lost newest stream while an older one lives: the replacement goes to
// an endpoint that is not backing off, and once it works the plain schedule
// is back.
TEST(Schedule, FailoverPicksAnotherEndpointThenThePlainScheduleResumes) {
    ScriptedDraws script;
    hop::Schedule schedule(5, 0, 2, script.draw());
    script.values = {1};
    TimePoint due = schedule.next_due(kStart);
    EXPECT_EQ(due, kStart + seconds(5));
    EXPECT_EQ(schedule.pick_endpoint(due), 1u);
    schedule.dial_succeeded(1);

    TimePoint lost = due + seconds(2);
    schedule.stream_lost(1, lost);
    EXPECT_EQ(schedule.next_due(lost), lost);
    script.values = {0};
    EXPECT_EQ(schedule.pick_endpoint(lost), 0u);  // one free endpoint, still drawn for
    schedule.dial_succeeded(0);
    EXPECT_EQ(schedule.next_due(lost), lost + seconds(5));
    EXPECT_EQ(schedule.last_wait(), hop::Schedule::Wait::kPause);
    EXPECT_EQ(schedule.retire_due(lost), lost + seconds(5));
    EXPECT_EQ(script.bounds, (std::vector<int64_t>{2, 1}));
}

// A replacement dial that hangs: the endpoint it went to is suspected, the
// rival goes to one neither lost nor suspected, and the hop stays due at
// once (a suspicion is not a failure). A pause's dial gets no rivals.
TEST(Schedule, ASlowReplacementDialGetsARivalElsewhere) {
    ScriptedDraws script;
    hop::Schedule schedule(5, 0, 4, script.draw());
    script.values = {0};
    TimePoint due = schedule.next_due(kStart);
    EXPECT_FALSE(schedule.replacing());
    EXPECT_EQ(schedule.pick_endpoint(due), 0u);
    schedule.dial_succeeded(0);

    schedule.stream_lost(0, due);
    EXPECT_EQ(schedule.next_due(due), due);
    EXPECT_TRUE(schedule.replacing());
    script.values = {1};
    EXPECT_EQ(schedule.pick_endpoint(due), 2u);  // free: 1, 2, 3

    TimePoint slow = due + hop::kRivalAfter;
    schedule.suspect(2, slow);
    script.values = {1};
    EXPECT_EQ(schedule.pick_endpoint(slow), 3u);  // free: 1, 3
    EXPECT_EQ(schedule.next_due(slow), slow);
    EXPECT_TRUE(schedule.replacing());

    schedule.dial_succeeded(3);
    EXPECT_EQ(schedule.backoff_end(2), slow + hop::kFirstBackoff);
    EXPECT_EQ(schedule.next_due(slow), slow + seconds(5));
    EXPECT_FALSE(schedule.replacing());
    EXPECT_EQ(script.bounds, (std::vector<int64_t>{4, 3, 2}));
}

// The system's draw stays inside its bound, on both sides of 2^32, and
// reaches every value of a small bound.
TEST(SecureBelow, StaysInItsBound) {
    EXPECT_EQ(hop::secure_below(1), 0);
    const int64_t bounds[] = {2, 7, int64_t{1} << 32, (int64_t{1} << 40) + 3};
    for (int64_t n : bounds) {
        for (int i = 0; i < 200; i++) {
            int64_t v = hop::secure_below(n);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, n);
        }
    }
    std::vector<bool> seen(7);
    for (int i = 0; i < 1000; i++) seen[static_cast<size_t>(hop::secure_below(7))] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 7);
}

}  // namespace
