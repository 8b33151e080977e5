// Long runs of mixed traffic through corvane-client, in SOCKS mode and in
// hopping mode, with its resident memory and descriptor count read from
// /proc every 10 s. Neither may grow once the load is steady, and nothing
// the client accepted may be lost or changed on the way.
//
// SOAK_SECONDS sets the length of each run (default 600, at least 90 so
// that each third holds three samples).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>

#include "fault/rig.h"
#include "hop_e2e/harness.h"
#include "peers/obfs4_server.h"
#include "socks_e2e/chain.h"
#include "support/loopback.h"

namespace {

using namespace rig;
using namespace asio::experimental::awaitable_operators;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kSamplePeriod = 10s;

int soak_seconds() {
    const char* v = std::getenv("SOAK_SECONDS");
    return v && *v ? std::atoi(v) : 600;
}

// The growth verdicts for one run, printed whatever they say.
void expect_steady(const std::vector<Sampler::Sample>& samples, long rss_tolerance_kb, long fd_tolerance,
                   const char* mode) {
    std::vector<long> rss, fds;
    for (const auto& s : samples) {
        if (!s.stats.ok()) continue;
        rss.push_back(s.stats.rss_kb);
        fds.push_back(s.stats.fds);
    }
    ASSERT_GE(rss.size(), 9u) << "too few samples of corvane-client";
    Growth r = thirds_growth(rss, rss_tolerance_kb, "KiB");
    Growth f = thirds_growth(fds, fd_tolerance, "descriptors");
    std::printf("[ figures  ] %s RSS: %s\n[ figures  ] %s fds: %s\n", mode, r.summary.c_str(), mode, f.summary.c_str());
    std::string series;
    for (const auto& s : samples) series += fmt::format(" {:.0f}s:{}KiB/{}", s.t, s.stats.rss_kb, s.stats.fds);
    std::printf("[ figures  ] %s samples (t:RSS/fds):%s\n", mode, series.c_str());
    EXPECT_FALSE(r.grew) << "resident memory grew: " << r.summary;
    EXPECT_FALSE(f.grew) << "descriptors grew: " << f.summary;
}

// ---- SOCKS mode ----

// What one lane of sessions did; touched only by that lane's coroutine until
// it has finished.
struct LaneTally {
    std::map<std::string, int> runs;  // by kind of session
    std::vector<std::string> failures;
    uint64_t bytes = 0;  // echoed intact
};

struct SocksSetup {
    tcp::endpoint proxy;
    uint16_t echo_bridge = 0;  // a bridge in front of a CountedEcho
    uint16_t refusing = 0;     // a bound port that listens to nothing
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kUseTuple);
}

// A client that reads a little of a large echo and then leaves with its
// data still in flight; what it read must be a true prefix.
asio::awaitable<std::string> abandon(tcp::endpoint proxy, uint16_t bridge, uint64_t seed) {
    tcp::socket s(co_await asio::this_coro::executor);
    Dialed d = co_await socks5_connect(s, proxy, bridge);
    if (d.rep != 0) co_return d.error.empty() ? fmt::format("CONNECT answered with REP {}", d.rep) : d.error;
    constexpr size_t kTotal = 4 << 20, kKeep = 256 << 10;
    auto hdr = counted_header(kTotal);
    co_await asio::async_write(s, asio::buffer(hdr), kUseTuple);
    std::string why;
    auto sender = [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64 << 10);
        for (size_t off = 0; off < kTotal; off += buf.size()) {
            fill_pattern(seed, off, buf.data(), buf.size());
            auto [err, n] = co_await asio::async_write(s, asio::buffer(buf), kUseTuple);
            if (err) co_return;
        }
    };
    auto reader = [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(kKeep);
        auto [err, n] = co_await asio::async_read(s, asio::buffer(buf), kUseTuple);
        if (err) why = "read: " + err.message();
        else if (int64_t bad = first_mismatch(seed, 0, buf.data(), n); bad >= 0)
            why = fmt::format("came back altered at offset {}", bad);
        std::error_code ec;
        s.close(ec);  // with unread data: the proxy sees a reset
    };
    co_await (sender() && reader());
    co_return why;
}

// A request the proxy must refuse with `want` as its REP: CONNECT to a port
// that refuses (4), or a command that does not exist (7).
asio::awaitable<std::string> refused(tcp::endpoint proxy, uint16_t port, uint8_t cmd, int want) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto [err] = co_await s.async_connect(proxy, kUseTuple); err) co_return "connect: " + err.message();
    const std::array<uint8_t, 13> req = {
        5, 1, 0, 5, cmd, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
    co_await asio::async_write(s, asio::buffer(req), kUseTuple);
    std::array<uint8_t, 12> rep{};
    if (auto [err, n] = co_await asio::async_read(s, asio::buffer(rep), kUseTuple); err)
        co_return "read reply: " + err.message();
    if (rep[0] != 5 || rep[1] != 0 || rep[2] != 5 || rep[3] != want)
        co_return fmt::format("REP {} where {} was due", rep[3], want);
    co_return co_await expect_end(s, 10s);
}

// CONNECT naming the bridge by a domain-name address, then an exchange.
asio::awaitable<std::string> by_name(tcp::endpoint proxy, uint16_t bridge, uint64_t seed, size_t n) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto [err] = co_await s.async_connect(proxy, kUseTuple); err) co_return "connect: " + err.message();
    // The header for the destination rides in the same write as the request.
    std::vector<uint8_t> req = {5,
                                1,
                                0,
                                5,
                                1,
                                0,
                                3,
                                9,
                                '1',
                                '2',
                                '7',
                                '.',
                                '0',
                                '.',
                                '0',
                                '.',
                                '1',
                                static_cast<uint8_t>(bridge >> 8),
                                static_cast<uint8_t>(bridge & 0xff)};
    for (int i = 0; i < 8; i++) req.push_back(static_cast<uint8_t>(uint64_t{n} >> (8 * i)));
    co_await asio::async_write(s, asio::buffer(req), kUseTuple);
    std::array<uint8_t, 12> rep{};
    if (auto [err, k] = co_await asio::async_read(s, asio::buffer(rep), kUseTuple); err)
        co_return "read reply: " + err.message();
    if (rep[3] != 0) co_return fmt::format("CONNECT by name answered with REP {}", rep[3]);
    if (auto why = co_await echo_exchange(s, seed, 0, n); !why.empty()) co_return why;
    co_return co_await expect_end(s, 10s);
}

asio::awaitable<void> socks_lane(SocksSetup at, int lane, std::atomic<bool>* stop, LaneTally* tally) {
    std::mt19937_64 rng(4000 + lane);
    for (uint64_t i = 0; !*stop; i++) {
        uint64_t seed = (uint64_t(lane) << 32) | i;
        int pick = static_cast<int>(rng() % 100);
        std::string kind, why;
        if (pick < 60) {
            // Sizes from one byte to a mebibyte, spread evenly on a log scale.
            size_t n = size_t{1} << (rng() % 21);
            n += rng() % n;
            kind = "exchange";
            why = co_await counted_exchange(at.proxy, at.echo_bridge, seed, n);
            if (why.empty()) tally->bytes += n;
        } else if (pick < 70) {
            kind = "abandoned";
            why = co_await abandon(at.proxy, at.echo_bridge, seed);
        } else if (pick < 80) {
            kind = "refused";
            why = co_await refused(at.proxy, at.refusing, 1, 4);
        } else if (pick < 90) {
            kind = "bad command";
            why = co_await refused(at.proxy, at.echo_bridge, 9, 7);
        } else {
            kind = "by name";
            why = co_await by_name(at.proxy, at.echo_bridge, seed, 64 << 10);
        }
        tally->runs[kind]++;
        if (!why.empty() && tally->failures.size() < 20) tally->failures.push_back(kind + ": " + why);
        co_await pause(std::chrono::milliseconds(rng() % 50));
    }
}

TEST(Soak, SocksModeMixedTraffic) {
    const int seconds = soak_seconds();
    ASSERT_GE(seconds, 90) << "SOAK_SECONDS must be at least 90";
    constexpr int kLanes = 12;
    std::string why;
    ASSERT_TRUE(raise_nofile(4096, why)) << why;

    CountedEcho dest(2);
    testpeers::Obfs4Server echo_bridge(dest.address());
    ASSERT_TRUE(echo_bridge.ok()) << echo_bridge.error();
    // A web site behind a second bridge with the same identity, for curl.
    socke2e::TempDir dir;
    std::filesystem::create_directory(dir.file("www"));
    const std::string page = socke2e::pattern(256 << 10, 99);
    socke2e::write_file(dir.file("www") + "/page.bin", page);
    socke2e::WebSite site;
    ASSERT_TRUE(site.start(dir.file("www"), why)) << why;
    testpeers::Obfs4ServerOptions wopts;
    wopts.orport = "127.0.0.1:" + std::to_string(site.port());
    wopts.state_json = socke2e::read_file(echo_bridge.state_dir() + "/obfs4_state.json");
    testpeers::Obfs4Server web_bridge(wopts);
    ASSERT_TRUE(web_bridge.ok()) << web_bridge.error();
    ASSERT_EQ(web_bridge.cert(), echo_bridge.cert());

    // Bound and never listening: every connection to it is refused.
    uint16_t refusing_port = 0;
    int refusing_fd = testsupport::bind_loopback(SOCK_STREAM, refusing_port);
    ASSERT_GE(refusing_fd, 0);

    auto proxy = Corvane::socks(echo_bridge.cert());
    ASSERT_TRUE(proxy->wait_listening()) << proxy->log();
    const int base = proxy->stats().fds;
    SocksSetup at{proxy->endpoint(), static_cast<uint16_t>(echo_bridge.port()), refusing_port};

    ClientLoop loop;
    std::atomic<bool> stop{false};
    std::vector<LaneTally> tallies(kLanes);
    std::vector<std::future<void>> lanes;
    Sampler sampler(proxy->pid(), kSamplePeriod);
    auto t0 = Clock::now();
    for (int l = 0; l < kLanes; l++) lanes.push_back(loop.spawn(socks_lane(at, l, &stop, &tallies[l])));

    // curl beside the lanes, in both SOCKS flavours it resolves names in.
    int fetched = 0;
    std::vector<std::string> curl_failures;
    const std::string url = "http://127.0.0.1:" + std::to_string(web_bridge.port()) + "/page.bin";
    for (int i = 0; Clock::now() - t0 < std::chrono::seconds(seconds); i++) {
        std::string out = dir.file("got.bin");
        std::error_code ec;
        std::filesystem::remove(out, ec);
        auto run = socke2e::curl({"-sS", "--max-time", "30", i % 2 ? "--socks4a" : "--socks5-hostname",
                                  proxy->endpoint().address().to_string() + ":" + std::to_string(proxy->port()), "-o",
                                  out, url});
        if (run.status == 0 && socke2e::read_file(out) == page) fetched++;
        else if (curl_failures.size() < 10)
            curl_failures.push_back(fmt::format("curl {}: {}", run.status.value_or(-1), run.err));
        std::this_thread::sleep_for(500ms);
    }
    stop = true;
    for (auto& f : lanes) ASSERT_EQ(f.wait_for(120s), std::future_status::ready) << "a lane hung";
    sampler.stop();
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    close(refusing_fd);

    std::map<std::string, int> runs;
    uint64_t bytes = 0;
    std::vector<std::string> failures;
    for (const auto& t : tallies) {
        for (const auto& [k, n] : t.runs) runs[k] += n;
        bytes += t.bytes;
        failures.insert(failures.end(), t.failures.begin(), t.failures.end());
    }
    std::string mix;
    int sessions = 0;
    for (const auto& [k, n] : runs) {
        mix += fmt::format(" {} {};", k, n);
        sessions += n;
    }
    std::printf("[ figures  ] SOCKS soak %.0f s: %d sessions (%s), %.1f MiB echoed intact, %d curl fetches\n", took,
                sessions, mix.c_str(), bytes / 1048576.0, fetched);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    EXPECT_TRUE(curl_failures.empty()) << curl_failures.front();
    EXPECT_GT(fetched, 0);

    // Memory: relay buffers come from pools and a sample sees at most one
    // session per lane, so once the pools hold what the lanes need, the
    // largest value a third can show is set by how many sessions happen to
    // be large at the same moment. A lane's session holds a few hundred KiB
    // at most (two 64 KiB relay buffers, the obfs4 stream's buffers), so the
    // rarest peak of all the lanes at once lies within 4 MiB of an ordinary
    // one; the allocator's own slack counts in a quarter of the steady size
    // when that is more. A leak of a hundred bytes a session, over the tens
    // of thousands of sessions between the first and the last third, shows
    // above that.
    auto samples = sampler.samples();
    long first_max = 0;
    for (size_t i = 0; i < samples.size() / 3; i++) first_max = std::max(first_max, samples[i].stats.rss_kb);
    // Descriptors: a sample sees at most a session's two (the client's and
    // the bridge's) per lane plus a curl fetch; the whole of that range is
    // the tolerance, and after the load the count must be back to its
    // start exactly.
    expect_steady(samples, std::max<long>(4 << 10, first_max / 4), 2 * (kLanes + 1) + 2, "SOCKS");
    int after = proxy->wait_fds_at_most(base, 60s);
    // Clients that leave with a reset while their destination waits for
    // more ("abandoned" sessions) can leave their relay behind; the fault
    // test AbandonedRelay shows that case on its own.
    EXPECT_EQ(after, base) << "descriptors left after the load: " << after << ", at the start " << base;
    std::printf("[ figures  ] SOCKS descriptors: %d at the start, %d after the load; peak RSS %s\n", base, after,
                mib(proxy->stats().hwm_kb).c_str());
    EXPECT_TRUE(proxy->alive()) << proxy->log();
}

// ---- hopping mode ----

// OpenVPN's side: one UDP socket that sends numbered datagrams of mixed sizes
// (mostly packet-sized, every 50th up to 16 KiB, every 500th the largest
// there is) with a burst now and then, and checks every echo.
class HopTraffic {
public:
    struct Report {
        uint64_t sent = 0, echoed = 0, corrupt = 0, duplicates = 0, big_echoed = 0;
        std::string summary() const {
            return fmt::format("sent {}, echoed intact {}, corrupt {}, duplicates {}, largest ones back {}", sent,
                               echoed, corrupt, duplicates, big_echoed);
        }
    };

    static size_t size_of(uint64_t seq) {
        if (seq % 500 == 499) return 65507;
        if (seq % 50 == 49) return 4000 + (seq * 7919) % 12000;
        return 8 + (seq * 397) % 1393;
    }

    Report run(const asio::ip::udp::endpoint& to, std::chrono::seconds duration) {
        uint16_t my_port = 0;
        int fd = testsupport::bind_loopback(SOCK_DGRAM, my_port, 8 << 20);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
        dst.sin_port = htons(to.port());

        Report rep;
        std::vector<uint8_t> seen;
        std::mutex mu;
        std::atomic<bool> done{false};
        std::thread receiver([&] {
            std::vector<uint8_t> buf(65536);
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n < 8) {
                    std::lock_guard lk(mu);
                    rep.corrupt++;
                    continue;
                }
                uint64_t seq = 0;
                for (int i = 0; i < 8; i++) seq |= uint64_t{buf[i]} << (8 * i);
                std::lock_guard lk(mu);
                if (seq >= seen.size() || size_t(n) != size_of(seq) ||
                    first_mismatch(seq, 8, buf.data() + 8, size_t(n) - 8) >= 0) {
                    rep.corrupt++;
                } else if (seen[seq]++) {
                    rep.duplicates++;
                } else {
                    rep.echoed++;
                    if (size_t(n) == 65507) rep.big_echoed++;
                }
            }
        });
        auto t0 = Clock::now();
        std::vector<uint8_t> d;
        for (uint64_t seq = 0; Clock::now() - t0 < duration; seq++) {
            d.resize(size_of(seq));
            for (int i = 0; i < 8; i++) d[i] = static_cast<uint8_t>(seq >> (8 * i));
            fill_pattern(seq, 8, d.data() + 8, d.size() - 8);
            {
                std::lock_guard lk(mu);
                seen.push_back(0);
            }
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
            rep.sent++;
            // A burst of 20 back to back every 400 datagrams, otherwise one
            // every 4 ms.
            if (seq % 400 >= 20) std::this_thread::sleep_for(4ms);
        }
        std::this_thread::sleep_for(3s);  // late echoes still count
        done = true;
        receiver.join();
        close(fd);
        return rep;
    }
};

TEST(Soak, HoppingModeMixedTraffic) {
    const int seconds = soak_seconds();
    ASSERT_GE(seconds, 90) << "SOAK_SECONDS must be at least 90";
    hope2e::Identity id = hope2e::make_identity();
    ASSERT_TRUE(id.error.empty()) << id.error;
    hope2e::UdpEcho echo;
    hope2e::Unframer unframer("127.0.0.1", echo.port(), false);
    ASSERT_TRUE(unframer.ok()) << unframer.error();
    constexpr uint64_t kCount = 4;
    int64_t seed = hope2e::free_seed(kCount, false, hope2e::seed_start() + 5000);
    ASSERT_GE(seed, 0);
    hope2e::Obfs4Fleet fleet(id, "127.0.0.1", hope2e::seeded_ports(seed, kCount), unframer.address());
    ASSERT_TRUE(fleet.ok()) << fleet.error();

    int local = testsupport::free_port(true);
    Corvane client({"-h", "-r", "127.0.0.1", "-c", id.cert, "-pc", std::to_string(kCount), "-ps", std::to_string(seed),
                    "-m", "1", "-j", "2", "-p", std::to_string(local)});
    ASSERT_TRUE(client.process().wait_line("Sleeping ", 20s, true)) << client.log();

    Sampler sampler(client.pid(), kSamplePeriod);
    HopTraffic traffic;
    auto rep = traffic.run(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(local)),
                           std::chrono::seconds(seconds));
    sampler.stop();
    int hops = client.process().count_stderr("Dialed new remote");
    std::printf("[ figures  ] hopping soak %d s, seed %lld: %s; %d hops, %d cleanups\n", seconds, (long long)seed,
                rep.summary().c_str(), hops, client.process().count_stderr("Cleaning up old connection to "));
    EXPECT_EQ(rep.corrupt, 0u) << rep.summary();
    EXPECT_EQ(rep.duplicates, 0u) << rep.summary();
    const uint64_t biggest = rep.sent / 500;
    EXPECT_GE(rep.big_echoed, biggest - biggest / 100) << rep.summary();
    // As in the shorter relay tests: a datagram is lost only when a cleanup
    // closes the stream its echo is on, which the pause before every
    // cleanup makes rare; 1% leaves room for a busy machine's socket buffers.
    EXPECT_GE(rep.echoed, rep.sent - rep.sent / 100) << rep.summary();
    EXPECT_GE(hops, seconds / 4) << "the client stopped hopping";
    EXPECT_EQ(client.process().count_stderr("Could not dial"), 0) << client.log();

    // Memory as for SOCKS mode: a handful of streams with their buffers is
    // all the concurrency there is. Descriptors: the streams open at once are
    // the newest and those still waiting for their cleanup, at most three
    // with pauses of 1 to 2 s, plus one being dialed: the tolerance covers
    // that range and no more.
    auto samples = sampler.samples();
    long first_max = 0;
    for (size_t i = 0; i < samples.size() / 3; i++) first_max = std::max(first_max, samples[i].stats.rss_kb);
    expect_steady(samples, std::max<long>(4 << 10, first_max / 4), 4, "hopping");
    EXPECT_TRUE(client.alive()) << client.log();
}

}  // namespace
