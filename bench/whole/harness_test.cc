// The harness must not report a fast figure for a relay that loses or
// corrupts bytes, nor report a goal as met in the wrong direction.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "figures.h"
#include "hop.h"
#include "report.h"
#include "server_bench.h"
#include "service.h"

namespace wholebench {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> pattern_bytes(uint64_t offset, size_t n) {
    std::vector<uint8_t> v(n);
    Pattern::get().fill(offset, v);
    return v;
}

TEST(Pattern, MatchesAcrossTheBlockEdgeAndCatchesOneFlippedByte) {
    const uint64_t edge = Pattern::kSize;
    struct Case {
        uint64_t offset;
        size_t length;
        size_t flip;  // index to corrupt, or length for none
    } cases[] = {
        {0, 1000, 1000},   {edge - 7, 20, 20}, {3 * edge - 1, 2, 2}, {edge - 7, 20, 0},
        {edge - 7, 20, 6}, {edge - 7, 20, 7},  {edge - 7, 20, 19},   {5, Pattern::kSize + 9, Pattern::kSize + 8},
    };
    for (const auto& c : cases) {
        auto data = pattern_bytes(c.offset, c.length);
        bool corrupt = c.flip < c.length;
        if (corrupt) data[c.flip] ^= 0x01;
        EXPECT_EQ(Pattern::get().matches(c.offset, data), !corrupt)
            << "offset " << c.offset << " length " << c.length << " flip " << c.flip;
    }
}

// A peer that writes `bytes` and then closes, on one end of a socket pair.
struct Pair {
    Fd ours, theirs;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours = Fd(sv[0]);
        theirs = Fd(sv[1]);
        set_timeouts(ours.get(), 5s);
    }
};

TEST(RecvPattern, RefusesCorruptAndShortStreams) {
    struct Case {
        const char* name;
        size_t sent;
        size_t flip;        // index to corrupt, or sent for none
        const char* error;  // part of the expected error, or empty
    } cases[] = {
        {"intact", 700000, 700000, ""},
        {"flipped late", 700000, 654321, "corrupt data"},
        {"cut short", 500000, 500000, "EOF after 500000 of 700000 bytes"},
    };
    for (const auto& c : cases) {
        Pair p;
        auto data = pattern_bytes(0, c.sent);
        if (c.flip < c.sent) data[c.flip] ^= 0x80;
        std::thread writer([&] {
            (void)send_all(p.theirs.get(), data);
            p.theirs.reset();
        });
        auto err = recv_pattern(p.ours.get(), 700000);
        writer.join();
        if (*c.error == 0) {
            EXPECT_FALSE(err) << c.name << ": " << err.text();
        } else {
            EXPECT_NE(err.text().find(c.error), std::string::npos) << c.name << ": " << err.text();
        }
    }
}

// Through the service itself: an upload is acknowledged as intact only when
// every byte matched, and a download delivers the pattern.
TEST(ServiceTest, AcknowledgesUploadsByContentAndServesDownloads) {
    auto svc = Service::start();
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    const uint64_t n = 3 * Pattern::kSize + 12345;
    for (bool corrupt : {false, true}) {
        auto fd = dial_loopback(svc.value()->port(), 5s);
        ASSERT_TRUE(fd.ok()) << fd.error().text();
        ASSERT_FALSE(send_all(fd->get(), header(Op::kUpload, n)));
        auto data = pattern_bytes(0, n);
        if (corrupt) data[n - 1] ^= 0x01;
        ASSERT_FALSE(send_all(fd->get(), data));
        uint8_t ack = 0;
        ASSERT_FALSE(recv_full(fd->get(), std::span(&ack, 1)));
        EXPECT_EQ(ack, corrupt ? kUploadCorrupt : kUploadOk);
    }
    auto fd = dial_loopback(svc.value()->port(), 5s);
    ASSERT_TRUE(fd.ok());
    ASSERT_FALSE(send_all(fd->get(), header(Op::kDownload, n)));
    auto err = recv_pattern(fd->get(), n);
    EXPECT_FALSE(err) << err.text();
}

// The hopping runs of the server count each client's datagrams where they
// arrive by the peer ID in their header; a far end that counts the wrong ones
// must show as loss there, not as a clean path.
TEST(UdpPath, TheFarEndCountsTheDatagramsOfItsPeerIdOnly) {
    auto echo = UdpEcho::start(2);
    ASSERT_TRUE(echo.ok()) << echo.error().text();
    struct Case {
        uint8_t sent_as, counted_as;
        double far_loss_pct;
    } cases[] = {{7, 7, 0}, {8, 9, 100}};
    for (const auto& c : cases) {
        UdpOptions o{50, 2000, 20000, 0, openvpn_data_head(c.sent_as)};
        auto f = measure_udp_path(echo.value()->port(), o, {},
                                  FarEnd{&echo.value()->received_with(c.counted_as), echo.value()->port(), {}});
        ASSERT_TRUE(f.ok()) << f.error().text();
        EXPECT_EQ(f->loss_pct, 0) << int(c.sent_as);
        EXPECT_EQ(f->far_loss_pct, c.far_loss_pct) << int(c.sent_as) << " counted as " << int(c.counted_as);
    }
    // Probes and paced datagrams alike carry the header.
    EXPECT_EQ(echo.value()->received_with(9).load(), 0u);
    EXPECT_GE(echo.value()->received_with(8).load(), 2050u);
}

TEST(Percentile, NearestRank) {
    std::vector<double> hundred;
    for (int i = 100; i >= 1; i--) hundred.push_back(i);
    struct Case {
        std::vector<double> values;
        double p, want;
    } cases[] = {
        {hundred, 0.50, 50}, {hundred, 0.99, 99}, {hundred, 1.0, 100},
        {{7}, 0.99, 7},      {{3, 1, 2}, 0.5, 2}, {{1, 2, 3, 4}, 0.5, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(percentile(c.values, c.p), c.want) << c.p << " of " << c.values.size();
}

TEST(Report, GoalsPointTheRightWay) {
    using G = Row::Goal;
    struct Case {
        G goal;
        double goal_value;
        std::vector<double> left, right;
        const char* met;
    } cases[] = {
        {G::kAtLeast, 1.2, {100, 100, 100}, {130, 110, 125}, "yes"},  // median ratio 1.25
        {G::kAtLeast, 1.2, {100, 100, 100}, {130, 110, 115}, "no"},
        {G::kAtMost, 0.3, {10, 10, 10}, {2, 3, 9}, "yes"},
        {G::kAtMost, 0.3, {10, 10, 10}, {2, 4, 9}, "no"},
        {G::kValueAtLeast, 80000, {90000}, {79999}, "no"},
        {G::kValueAtMost, 200, {5}, {200}, "yes"},
        {G::kValueBelow, 0.1, {0}, {0.1}, "no"},
        {G::kValueBelow, 0.1, {0}, {0.0}, "yes"},
        {G::kNone, 0, {1}, {2}, ""},
    };
    for (const auto& c : cases) {
        Row r{"figure", "unit", 1, c.goal, c.goal_value, c.left, c.right};
        EXPECT_EQ(goal_met(r), c.met) << goal_text(r);
    }
}

TEST(Report, PairsWithoutABaseGetNoRatio) {
    Row r{"loss", "%", 3, Row::Goal::kNone, 0, {0, 2}, {1, 1}};
    EXPECT_EQ(ratios(r), std::vector<double>{0.5});
}

}  // namespace
}  // namespace wholebench
