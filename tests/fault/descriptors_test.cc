// corvane-client out of descriptors while serving SOCKS: started under a low
// RLIMIT_NOFILE and filled up with idle clients, its accept loop backs off
// 5ms, 10ms, 20ms, ... up to 1s between attempts, the relays it already
// carries keep their bytes intact, and once descriptors free up it serves
// the client that waited and everyone after it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <regex>

#include <fmt/format.h>

#include "fault/rig.h"
#include "peers/obfs4_server.h"
#include "support/loopback.h"

namespace {

using namespace rig;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A blocking client socket connected to 127.0.0.1:port whose reads give up
// after 5 s, or -1.
int connect_raw(uint16_t port) {
    int fd = testsupport::connect_loopback(port);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Relays that exist before the descriptors run out and must not notice.
constexpr int kRelays = 8;
constexpr size_t kPart = 256 << 10;

asio::awaitable<std::string> open_relay(tcp::socket* s, tcp::endpoint proxy, uint16_t bridge, uint64_t seed) {
    Dialed d = co_await socks5_connect(*s, proxy, bridge);
    if (d.rep != 0) co_return d.error.empty() ? fmt::format("CONNECT answered with REP {}", d.rep) : d.error;
    auto hdr = counted_header(3 * kPart);
    if (auto [err, w] = co_await asio::async_write(*s, asio::buffer(hdr), kUseTuple); err) co_return err.message();
    co_return co_await echo_exchange(*s, seed, 0, kPart);
}

// Part `part` of each relay's stream, all relays at once; the last part is
// followed by the destination's end.
std::vector<std::string> move_part(ClientLoop& loop, std::vector<std::unique_ptr<tcp::socket>>& relays, int part) {
    std::vector<std::future<std::string>> f;
    for (size_t i = 0; i < relays.size(); i++)
        f.push_back(loop.spawn([](tcp::socket* s, uint64_t seed, int which) -> asio::awaitable<std::string> {
            auto why = co_await echo_exchange(*s, seed, which * kPart, kPart);
            if (why.empty() && which == 2) why = co_await expect_end(*s, 10s);
            co_return why;
        }(relays[i].get(), 40 + i, part)));
    std::vector<std::string> out;
    for (auto& x : f) out.push_back(x.wait_for(60s) == std::future_status::ready ? x.get() : "hung");
    return out;
}

TEST(DescriptorFault, AcceptBacksOffWhileOutOfDescriptorsAndServesOnceTheyFreeUp) {
    constexpr int kLimit = 64;
    CountedEcho dest;
    testpeers::Obfs4Server bridge(dest.address());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    const uint16_t bport = static_cast<uint16_t>(bridge.port());
    auto proxy = Corvane::socks(bridge.cert(), false, kLimit);
    ASSERT_TRUE(proxy->wait_listening()) << proxy->log();
    const int base = proxy->stats().fds;
    ASSERT_LT(base + 2 * kRelays + 8, kLimit) << "the limit leaves no room for the test";

    ClientLoop loop;
    std::vector<std::unique_ptr<tcp::socket>> relays;
    std::vector<std::future<std::string>> opened;
    for (int i = 0; i < kRelays; i++) {
        relays.push_back(std::make_unique<tcp::socket>(loop.io()));
        opened.push_back(loop.spawn(open_relay(relays.back().get(), proxy->endpoint(), bport, 40 + i)));
    }
    for (auto& f : opened) ASSERT_EQ(f.get(), "");

    // Idle clients, one descriptor each in the proxy, until its accept fails.
    const std::string accept_error = "socks: Accept error: accept tcp " + proxy->endpoint().address().to_string() +
                                     ":" + std::to_string(proxy->port()) + ": too many open files, retrying in ";
    std::vector<int> idle;
    for (int i = 0; i < 2 * kLimit && lines_with(proxy->log(), accept_error).empty(); i++) {
        int fd = connect_raw(proxy->port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_FALSE(lines_with(proxy->log(), accept_error).empty()) << "descriptors never ran out:\n" << proxy->log();
    const int full = proxy->stats().fds;
    // The kernel refuses the accept as soon as the table is full, whether a
    // client waits or not, so the client that must wait comes now. It greets
    // at once; the reply can only come once the proxy accepts it.
    int waiting = connect_raw(proxy->port());
    ASSERT_GE(waiting, 0);
    const uint8_t greeting[] = {5, 1, 0};
    ASSERT_EQ(write(waiting, greeting, sizeof greeting), 3);

    // Out of descriptors, the relays already carried go on intact.
    auto t_out = Clock::now();
    for (const auto& why : move_part(loop, relays, 1)) EXPECT_EQ(why, "");
    // Let the delays reach their cap: 5+10+...+640 ms is about 1.3 s.
    while (lines_with(proxy->log(), accept_error + "1s").size() < 3 && Clock::now() - t_out < 20s)
        std::this_thread::sleep_for(50ms);
    auto lines = lines_with(proxy->log(), accept_error);
    double out_for = std::chrono::duration<double>(Clock::now() - t_out).count();

    // Still out of descriptors, the waiting client has had no answer.
    uint8_t peek = 0;
    EXPECT_LT(recv(waiting, &peek, 1, MSG_DONTWAIT | MSG_PEEK), 1) << "served while out of descriptors";

    // Free descriptors: the idle clients leave, the waiting one is served.
    for (int fd : idle) close(fd);
    uint8_t reply[2] = {};
    auto t_free = Clock::now();
    ssize_t n = read(waiting, reply, sizeof reply);
    double served_after = std::chrono::duration<double>(Clock::now() - t_free).count();
    close(waiting);
    ASSERT_EQ(n, 2) << "the waiting client was never served\n" << proxy->log();
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], 0);
    EXPECT_LT(served_after, 3.0);

    std::vector<std::string> delays;
    static const std::regex kDelayAtEnd("retrying in (\\S+)$");
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, kDelayAtEnd)) delays.push_back(m[1]);
    }
    const std::vector<std::string> schedule = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms"};
    ASSERT_GE(delays.size(), schedule.size() + 3) << proxy->log();
    for (size_t i = 0; i < delays.size(); i++) {
        const std::string want = i < schedule.size() ? schedule[i] : "1s";
        EXPECT_EQ(delays[i], want) << "attempt " << i;
    }
    // At the cap: one attempt, and one line, a second.
    EXPECT_LE(static_cast<double>(delays.size()), schedule.size() + out_for + 2) << "lines over " << out_for << " s";
    std::printf(
        "[ figures  ] %d descriptors held at the limit of %d; %zu accept retries logged over %.1f s; the "
        "waiting client was served %.3f s after descriptors freed up\n",
        full, kLimit, delays.size(), out_for, served_after);

    // Serving again: the old relays finish, new clients come and go.
    for (const auto& why : move_part(loop, relays, 2)) EXPECT_EQ(why, "");
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(loop.spawn(counted_exchange(proxy->endpoint(), bport, 700 + i, 64 << 10)).get(), "") << i;
    relays.clear();
    EXPECT_EQ(proxy->wait_fds_at_most(base, 10s), base) << "descriptors did not come back";
    EXPECT_TRUE(proxy->alive());
}

}  // namespace
