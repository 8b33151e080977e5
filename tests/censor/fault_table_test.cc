// The fault table: each row a censor's fault laid on a running corvane-client
// in the test bed, measured the way a user feels it (pings through an
// OpenVPN tunnel, a SOCKS client's wait) and held to its bound.
//
// Rows whose behaviour is not built yet say so and skip, unless
// CORVANE_CENSOR_ALL=1 makes them assert; with CORVANE_CENSOR_TABLE=path they
// still measure and append their figures there, so the table can be filled
// for any binary CORVANE_CLIENT_BIN names.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "censor/bed.h"
#include "support/loopback.h"

namespace censor {
namespace {

struct Row {
    const char* name;
    const char* mode;
    const char* carrier;
    const char* fault;
    // The behaviour the row waits for; nullptr once it is built.
    const char* missing;
    std::function<void(const Row&)> run;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Whether the row's bounds are held to (else it measured for the table only).
bool asserting(const Row& row) { return row.missing == nullptr || run_all(); }

std::string measured_only(const Row& row) {
    return std::string(row.missing) + " (measured for the table, not asserted)";
}

// Watches the pings after a fault until they come back (and a second more,
// so a second outage close behind shows), nothing was lost for three
// seconds, or `window` passes; then the outage that began at the fault.
Figures outage_after_fault(Pinger& pinger, double fault, std::chrono::seconds window) {
    const double until = fault + static_cast<double>(window.count());
    double recovered_at = 0;
    while (wall_now() < until) {
        std::this_thread::sleep_for(200ms);
        Pinger::Log snap = pinger.snapshot();
        Figures f = snap.outage_after(fault);
        if (f.lost > 0 && f.recovered && recovered_at == 0) recovered_at = wall_now();
        if (recovered_at > 0 && wall_now() > recovered_at + 1) break;
        if (f.lost == 0 && !snap.sent_at.empty() && snap.sent_at.back() > fault + 3) break;
    }
    return pinger.finish().outage_after(fault);
}

// A pause of the hop loop that began just now: a fault laid at once meets
// no dial half done, and the next hop is a whole pause away.
bool pause_begins(const std::vector<LineWatch::Line>& lines) {
    return !lines.empty() && lines.back().text.find("Sleeping ") != std::string::npos &&
           Clock::now() - lines.back().at < 300ms;
}

// ---- hopping ----

// The newest stream's endpoint starts resetting right after the newest took
// over, while the stream before it, on another endpoint, is still open.
void newest_refuses_older_alive(const Row& row) {
    HopBed bed({});
    std::string why = bed.start();
    ASSERT_TRUE(why.empty()) << why;
    Pinger pinger(bed.netns().client(), HopBed::kTunnelPeer, 100ms);
    std::vector<std::string> live;
    bool found = bed.watch().wait_for(
        [&](const std::vector<LineWatch::Line>& lines) {
            // Fresh: the older stream has a whole pause left before its
            // cleanup.
            auto last = std::find_if(lines.rbegin(), lines.rend(), [](const LineWatch::Line& l) {
                return l.text.find("Dialed new remote") != std::string::npos;
            });
            if (last == lines.rend() || Clock::now() - last->at > 500ms) return false;
            live = live_streams(lines, bed.endpoint(0));
            return live.size() >= 2 && live[0] != live[1];
        },
        120s);
    ASSERT_TRUE(found) << "no hop to a second endpoint while the first was open\n" << bed.diagnostics();
    double fault = wall_now();
    ASSERT_EQ(bed.firewall().refuse(port_of(live[0])), "");
    Figures f = outage_after_fault(pinger, fault, 40s);
    f.note = fmt::format("reset {}; older stream on {}", live[0], live[1]);
    record_row(row.mode, row.carrier, row.fault, f);
    if (!asserting(row)) GTEST_SKIP() << measured_only(row);
    SCOPED_TRACE(bed.diagnostics());
    EXPECT_TRUE(f.recovered);
    EXPECT_LE(f.outage_s, 0.3);
}

// Every open stream's endpoint goes silent at once, as a pause begins.
void newest_blackholed_alone(const Row& row, bool kcp) {
    HopOptions opts;
    opts.kcp = kcp;
    HopBed bed(opts);
    std::string why = bed.start();
    ASSERT_TRUE(why.empty()) << why;
    Pinger pinger(bed.netns().client(), HopBed::kTunnelPeer, 100ms);
    std::this_thread::sleep_for(1s);
    std::vector<std::string> live;
    bool found = bed.watch().wait_for(
        [&](const std::vector<LineWatch::Line>& lines) {
            live = live_streams(lines, bed.endpoint(0));
            return !live.empty() && pause_begins(lines);
        },
        30s);
    ASSERT_TRUE(found) << bed.diagnostics();
    double fault = wall_now();
    std::set<std::string> silenced(live.begin(), live.end());
    for (const auto& remote : silenced) ASSERT_EQ(bed.firewall().blackhole(port_of(remote)), "");
    Figures f = outage_after_fault(pinger, fault, 60s);
    f.note = "blackholed " + fmt::format("{}", fmt::join(silenced, ", "));
    record_row(row.mode, row.carrier, row.fault, f);
    if (!asserting(row)) GTEST_SKIP() << measured_only(row);
    SCOPED_TRACE(bed.diagnostics());
    EXPECT_TRUE(f.recovered);
    EXPECT_LE(f.outage_s, 5.0);
}

// A failed endpoint dialed again sooner than this was not backing off.
constexpr auto kShortestBackoff = 2s;

// Half of the endpoints blackholed for a whole run at the default pauses.
void half_blocked(const Row& row) {
    HopOptions opts;
    opts.endpoints = 6;
    HopBed bed(opts);
    std::string why = bed.start();
    ASSERT_TRUE(why.empty()) << why;
    std::set<std::string> blocked;
    // The first endpoint stays open: the client's start dials it.
    for (size_t i = 1; i < bed.ports().size(); i += 2) {
        ASSERT_EQ(bed.firewall().blackhole(bed.ports()[i]), "");
        blocked.insert(bed.endpoint(i));
    }
    Pinger pinger(bed.netns().client(), HopBed::kTunnelPeer, 200ms);
    std::this_thread::sleep_for(std::chrono::seconds(long_run_seconds()));
    Figures f = pinger.finish().whole_run();

    // Dials to a blocked endpoint, in the order they were made.
    std::map<std::string, std::vector<Clock::time_point>> dials;
    for (const auto& l : bed.watch().lines()) {
        size_t at = l.text.find("Dialing new remote: ");
        if (at == std::string::npos) continue;
        std::string remote = l.text.substr(at + 20);
        if (blocked.count(remote)) dials[remote].push_back(l.at);
    }
    int blocked_dials = 0;
    std::optional<Clock::duration> shortest;
    for (const auto& [remote, at] : dials) {
        blocked_dials += static_cast<int>(at.size());
        for (size_t i = 1; i < at.size(); i++)
            if (!shortest || at[i] - at[i - 1] < *shortest) shortest = at[i] - at[i - 1];
    }
    double delivered = f.sent ? static_cast<double>(f.sent - f.lost) / f.sent : 0;
    f.note = fmt::format("{:.1f}% delivered over {} s; {} dials to blocked endpoints, shortest redial {}",
                         delivered * 100, long_run_seconds(), blocked_dials,
                         shortest ? fmt::format("{:.1f} s", std::chrono::duration<double>(*shortest).count()) : "none");
    record_row(row.mode, row.carrier, row.fault, f);
    if (!asserting(row)) GTEST_SKIP() << measured_only(row);
    SCOPED_TRACE(bed.diagnostics());
    EXPECT_GE(delivered, 0.99);
    if (shortest) {
        EXPECT_GE(*shortest, kShortestBackoff);
    }
}

// With no stream to send on, 20,000 datagrams from OpenVPN's side.
void lost_datagram_lines(const Row& row) {
    HopOptions opts;
    opts.endpoints = 2;
    // No hop inside the burst, and nothing to hop to anyway.
    opts.min_hop = 60;
    opts.jitter = 1;
    opts.openvpn = false;
    opts.refused_at_start = {0, 1};
    HopBed bed(opts);
    std::string why = bed.start();
    ASSERT_TRUE(why.empty()) << why;

    int fd = -1;
    testsupport::run_in_netns(bed.netns().client(), [&] {
        uint16_t unused = 0;
        fd = testsupport::bind_loopback(SOCK_DGRAM, unused);
        sockaddr_in to = testsupport::loopback_addr(HopBed::kLocalPort);
        if (fd >= 0) connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    });
    ASSERT_GE(fd, 0);
    const size_t before = bed.watch().lines().size();
    constexpr int kDatagrams = 20000;
    auto start = Clock::now();
    // 10,000 a second, the pace of a busy tunnel.
    for (int i = 0; i < kDatagrams; i++) {
        uint8_t d[64] = {static_cast<uint8_t>(i)};
        send(fd, d, sizeof d, 0);
        if (i % 10 == 9) std::this_thread::sleep_until(start + std::chrono::microseconds(100) * (i + 1));
    }
    close(fd);
    // Until the client has been quiet for two seconds.
    size_t seen = 0;
    auto quiet_since = Clock::now();
    while (Clock::now() - quiet_since < 2s && Clock::now() - start < 30s) {
        std::this_thread::sleep_for(100ms);
        size_t now = bed.watch().lines().size();
        if (now != seen) quiet_since = Clock::now();
        seen = now;
    }
    auto lines = bed.watch().lines();
    const double seconds = std::chrono::duration<double>(quiet_since - start).count();
    // The failed hops meanwhile log their own lines; only the lost datagrams' count.
    std::string last;
    const int logged = static_cast<int>(
        std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), [&](const LineWatch::Line& l) {
            if (l.text.find("Cannot get connection") == std::string::npos) return false;
            last = l.text;
            return true;
        }));
    Figures f;
    f.timed = false;
    f.lost = kDatagrams;
    f.sent = kDatagrams;
    f.note = fmt::format("{} log lines in {:.1f} s", logged, seconds);
    record_row(row.mode, row.carrier, row.fault, f);
    if (!asserting(row)) GTEST_SKIP() << measured_only(row);
    // One line a second, and the first of the run.
    EXPECT_GE(logged, 1) << "no line about the lost datagrams";
    EXPECT_LE(logged, static_cast<int>(std::ceil(seconds)) + 1) << last;
}

// ---- SOCKS ----

void connect_blackholed(const Row& row) {
    SocksBed bed;
    std::string why = bed.start();
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_TRUE(bed.served(10s).first) << "the bridge does not serve before the fault\n" << bed.diagnostics();
    ASSERT_EQ(bed.firewall().blackhole(SocksBed::kBridgePort), "");
    auto c = bed.dial();
    ASSERT_TRUE(c->connected());
    // Long enough to see today's figure, two minutes and more.
    auto reply = c->connect_to(testsupport::NetnsPair::kServerAddr, SocksBed::kBridgePort, 150s);
    Figures f;
    f.outage_s = reply.seconds;
    f.recovered = reply.bytes.size() == 10;
    f.note = reply.bytes.size() == 10 ? fmt::format("reply {}", reply.code()) : "no reply";
    record_row(row.mode, row.carrier, row.fault, f);
    if (!asserting(row)) GTEST_SKIP() << measured_only(row);
    SCOPED_TRACE(bed.diagnostics());
    EXPECT_EQ(reply.code(), 4);
    EXPECT_LE(reply.seconds, 16.0);
}

void stalled_negotiations(const Row& row) {
    SocksOptions opts;
    opts.soft_nofile = 1024;
    SocksBed bed(opts);
    std::string why = bed.start();
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_TRUE(bed.served(10s).first) << bed.diagnostics();

    // This process holds the stalled clients' ends.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    constexpr int kStalled = 1100;
    std::vector<int> stalled;
    testsupport::run_in_netns(bed.netns().client(), [&] {
        sockaddr_in a = testsupport::loopback_addr(SocksBed::kSocksPort);
        for (int i = 0; i < kStalled; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            stalled.push_back(fd);
        }
    });
    ASSERT_EQ(static_cast<int>(stalled.size()), kStalled);
    // Each says the first octet of a greeting and nothing more.
    int greeted = 0;
    for (int fd : stalled) {
        pollfd p{fd, POLLOUT, 0};
        uint8_t version = 5;
        if (poll(&p, 1, 1000) > 0 && send(fd, &version, 1, MSG_NOSIGNAL) == 1) greeted++;
    }
    std::this_thread::sleep_for(1s);

    constexpr int kTries = 5;
    int served = 0;
    double worst = 0;
    for (int i = 0; i < kTries; i++) {
        auto start = Clock::now();
        auto [ok, reply_s] = bed.served(5s);
        served += ok;
        worst = std::max(worst, ok ? reply_s : std::chrono::duration<double>(Clock::now() - start).count());
        std::this_thread::sleep_for(1s);
    }
    for (int fd : stalled) close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
    Figures f;
    f.outage_s = worst;
    f.recovered = served == kTries;
    f.sent = kTries;
    f.lost = kTries - served;
    f.note = fmt::format("{} of {} stalled clients connected and greeted; legitimate client served {} of {}", greeted,
                         kStalled, served, kTries);
    record_row(row.mode, row.carrier, row.fault, f);
    if (!asserting(row)) GTEST_SKIP() << measured_only(row);
    SCOPED_TRACE(bed.diagnostics());
    EXPECT_EQ(served, kTries);
}

const std::vector<Row>& rows() {
    static const std::vector<Row> kTable = {
        {"HopTcpNewestRefusesOlderAlive", "hopping", "TCP", "newest stream's endpoint resets, older stream alive",
         nullptr, newest_refuses_older_alive},
        {"HopTcpNewestBlackholedAlone", "hopping", "TCP", "newest stream's endpoint blackholed, no other stream",
         nullptr, [](const Row& r) { newest_blackholed_alone(r, false); }},
        {"HopKcpNewestBlackholedAlone", "hopping", "KCP", "newest stream's endpoint blackholed, no other stream",
         nullptr, [](const Row& r) { newest_blackholed_alone(r, true); }},
        {"HopTcpHalfBlocked", "hopping", "TCP", "half of all endpoints blackholed, -m 5 -j 5", nullptr, half_blocked},
        {"SocksConnectBlackholed", "SOCKS", "TCP", "CONNECT, bridge blackholed", nullptr, connect_blackholed},
        {"SocksStalledNegotiations", "SOCKS", "TCP", "1100 stalled negotiations under a 1024 soft limit", nullptr,
         stalled_negotiations},
        {"HopLostDatagramLines", "hopping", "TCP", "lost-datagram log lines for 20,000 datagrams, no stream", nullptr,
         lost_datagram_lines},
    };
    return kTable;
}

class FaultTable : public ::testing::TestWithParam<Row> {};

TEST_P(FaultTable, Row) {
    const Row& row = GetParam();
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/openvpn", "/usr/bin/ping", "/usr/bin/prlimit"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: make deps installs it";
    if (!asserting(row) && table_path().empty()) GTEST_SKIP() << row.missing;
    row.run(row);
}

INSTANTIATE_TEST_SUITE_P(Censor, FaultTable, ::testing::ValuesIn(rows()),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace censor
