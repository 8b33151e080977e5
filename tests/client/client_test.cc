// The SOCKS-mode client: what Start reports and returns on each way out, the
// lock that makes a second Start wait, and a server that keeps serving past
// CONNECTs that cannot be dialed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "client/raw_client.h"
#include "client/recorder.h"
#include "client/socks_client.h"
#include "support/process.h"
#include "support/process_log.h"

namespace {

using namespace std::chrono_literals;
using clienttest::error;
using clienttest::Event;
using clienttest::log;
using clienttest::Octets;
using clienttest::RawClient;
using StartResult = std::pair<bool, base::Error>;

// 70 base64 characters holding 52 zero octets: a well-formed certificate.
const std::string kCert(70, 'A');

// In the comparisons below this comes last from a start() that failed, and a cancelled or refused
// one logs it too.
const Event kStopped = log("STOPPED", "");

// A client whose server may outlive the test (a detached server serves on
// until the process ends) stays alive as long as that server.
std::vector<std::shared_ptr<client::Client>>& kept() {
    // Nothing is ever removed, so each client made through make_client() lives until static
    // destruction at process exit.
    static std::vector<std::shared_ptr<client::Client>> v;
    return v;
}

// The recorder is shared with the client as its event_logger, so a test can read events while
// start() is still running on another thread.
struct Made {
    std::shared_ptr<client::Client> client;
    std::shared_ptr<clienttest::Recorder> events;
};

// The client is added to kept() whether or not its start will succeed, so a test need not know
// which servers end up detached.
Made make_client(base::ContextPtr ctx, std::string addr, std::string cert = kCert,
                 bridge::Carrier carrier = bridge::Carrier::kTcp) {
    Made m{client::new_client(std::move(ctx), carrier, std::move(addr), std::move(cert)),
           std::make_shared<clienttest::Recorder>()};
    // Set before any start(), so the first event is already recorded; a client without a logger
    // writes to the process log instead.
    m.client->event_logger = m.events;
    kept().push_back(m.client);
    return m;
}

// start() does not return while it serves, so it gets a thread of its own. The lambda holds a copy
// of the shared_ptr, and the future's destructor waits for that thread, so the context has to be
// cancelled before the future goes away.
std::future<StartResult> start_async(const std::shared_ptr<client::Client>& c) {
    return std::async(std::launch::async, [c] { return c->start(); });
}

// A TCP listener on 127.0.0.1 at a port of the system's choice. With
// hang_up, it accepts every connection and closes it at once.
class Listening {
public:
    explicit Listening(bool hang_up = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0 from the zero initialisation, which makes bind() pick an unused port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // Reads back the port that bind() picked; it stays occupied for as long as this object
        // lives.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Without hang_up nobody calls accept(); the listening socket alone is enough to make
        // another bind to the address fail.
        if (hang_up) {
            acceptor_ = std::thread([this] {
                while (!quit_) {
                    pollfd p{fd_, POLLIN, 0};
                    // The 50 ms limit lets the loop look at quit_ again; a plain blocking accept()
                    // would keep the destructor's join waiting for a connection.
                    if (::poll(&p, 1, 50) <= 0) continue;
                    int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) ::close(c);
                }
            });
        }
    }
    // The thread is joined before the descriptor is closed, so it can never poll or accept on a
    // number the process has since reused.
    ~Listening() {
        quit_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    uint16_t port = 0;

private:
    int fd_ = -1;
    std::atomic<bool> quit_{false};
    std::thread acceptor_;
};

// Octets as lower-case pairs with single spaces: {5, 0} gives "05 00" and an empty input gives "".
// A reply cut short therefore shows in the failure message exactly as far as it got.
std::string hex(const Octets& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        if (!s.empty()) s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// `addr` starts with its address type octet, and for a name also its length, so the 5 reserved on
// top are the three leading octets and the two of the port. {1, 127, 0, 0, 1} with port 8080
// (0x1f90) becomes 05 01 00 01 7f 00 00 01 1f 90.
Octets connect_request(const Octets& addr, uint16_t port) {
    Octets r;
    r.reserve(addr.size() + 5);
    for (uint8_t b : {5, 1, 0}) r.push_back(b);
    for (uint8_t b : addr) r.push_back(b);
    r.push_back(static_cast<uint8_t>(port >> 8));
    r.push_back(static_cast<uint8_t>(port & 0xff));
    return r;
}

// The greeting 05 01 00 is answered 05 00 by a server that is serving.
void expect_serving(uint16_t port) {
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send({5, 1, 0}));
    EXPECT_EQ(hex(c.recv(2)), "05 00");
}

// Without an EventLogger the events go to the process log, one line each,
// and the "STOPPED" event is a line holding only the date and time.
TEST(ClientStart, EventsWithoutAnEventLoggerGoToTheProcessLog) {
    Listening taken;
    struct Row {
        const char* what;
        std::string addr, cert;
        std::vector<std::string> lines;  // after the date-time prefix
    };
    // The empty last line of each row is the "STOPPED" event. The certificate is checked before
    // the proxy is announced, so the first row has no "[+] Starting" line and its address is never
    // bound.
    const Row rows[] = {
        {"bad certificate", "127.0.0.1:0", "", {"Error getting dialer: cert length 0 is invalid", ""}},
        {"address in use",
         taken.address(),
         kCert,
         {"[+] Starting socks5 proxy at " + taken.address(),
          "error while listening: listen tcp " + taken.address() + ": bind: address already in use", ""}},
    };
    const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Built directly because make_client() would attach a Recorder, and then nothing would
        // reach the process log.
        auto c = client::new_client(base::Context::background(), bridge::Carrier::kTcp, r.addr, r.cert);
        testsupport::ProcessLog log;
        ASSERT_TRUE(log.ok());
        auto result = c->start();
        log.stop();
        EXPECT_FALSE(result.first);

        std::string text = log.text();
        // back() on an empty string is undefined, so emptiness is ruled out first. The final
        // newline matters as well: the loop below takes only text that a newline ends, and would
        // silently drop a tail.
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n') << text;
        std::vector<std::string> lines;
        size_t start = 0;
        // `start` moves past each newline before the next search. For "a\nb\n" the newlines at 1
        // and 3 give "a" and then "b".
        for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
            std::string line = text.substr(start, nl - start);
            // The match refers into `line`, so its suffix is copied out before this iteration
            // ends.
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, prefix)) << line;
            // The SOCKS servers of other tests log to the same place.
            if (m.suffix().str().rfind("socks", 0) != 0) lines.push_back(m.suffix());
        }
        EXPECT_EQ(lines, r.lines);
    }
}

TEST(ClientStart, BadCertificateFailsTheSameWayOnEveryStart) {
    struct Row {
        const char* what;
        std::string cert;
        std::string err;
    };
    // Four base64 characters hold three octets: 69 of them are 17 full groups, or 51 octets, with
    // one character left over, against the 52 of kCert. In the last row the bad character follows
    // 69 good ones, and its position counts from 0.
    const Row rows[] = {
        {"empty", "", "cert length 0 is invalid"},
        {"one character short", std::string(69, 'A'), "cert length 51 is invalid"},
        {"not base64", std::string(69, 'A') + "*", "illegal base64 data at input byte 69"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Made m = make_client(base::Context::background(), "127.0.0.1:0", r.cert);
        // The second attempt shows that a failed start lets go of the lock and leaves the client
        // not started; otherwise it would wait or be refused as already running.
        for (int attempt = 0; attempt < 2; attempt++) {
            auto [started, err] = m.client->start();
            EXPECT_FALSE(started);
            EXPECT_EQ(err.text(), r.err);
            EXPECT_FALSE(m.client->is_started());
            // take() empties the recorder, so each attempt is compared with its own events alone.
            EXPECT_EQ(m.events->take(), (std::vector<Event>{error("Error getting dialer: " + r.err + "\n"), kStopped}));
        }
    }
}

TEST(ClientStart, ListeningFailureLeavesAClientThatCanStartAgain) {
    // Held in an optional so the port can be freed in the middle of the test, while a client that
    // already failed on it still exists.
    std::optional<Listening> taken(std::in_place);
    struct Row {
        const char* what;
        std::string addr;
        std::string err;  // held in the error's text
    };
    const Row rows[] = {
        {"address in use", taken->address(), "listen tcp " + taken->address() + ": bind: address already in use"},
        {"no port", "127.0.0.1", "missing port in address"},
        {"doubled brackets", "[[::1]]:1080", "[[::1]]:1080"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Made m = make_client(base::Context::background(), r.addr);
        for (int attempt = 0; attempt < 2; attempt++) {
            auto [started, err] = m.client->start();
            EXPECT_FALSE(started);
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find(r.err), std::string::npos) << err.text();
            EXPECT_FALSE(m.client->is_started());
            // Unlike a certificate failure, a listening failure comes after the "RUNNING" event,
            // so three events are expected.
            EXPECT_EQ(m.events->take(),
                      (std::vector<Event>{log("RUNNING", "[+] Starting socks5 proxy at " + r.addr + "\n"),
                                          error("error while listening: " + err.text() + "\n"), kStopped}));
        }
    }

    // Once the address is free, the same client starts and serves.
    uint16_t port = taken->port;
    // Port and address are copied out because resetting `taken` destroys the object they come
    // from.
    std::string addr = taken->address();
    auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
    Made m = make_client(ctx, addr);
    // This start must fail while the address is still held. Its events are thrown away so the last
    // comparison sees only the successful start.
    auto first = m.client->start();
    ASSERT_TRUE(first.second);
    m.events->take();
    taken.reset();
    auto running = start_async(m.client);
    ASSERT_TRUE(clienttest::accepts(port));
    // A zero wait that times out means start() has not returned: it is still serving.
    EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);
    cancel();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto [started, err] = running.get();
    EXPECT_TRUE(started);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(m.events->take(),
              (std::vector<Event>{log("RUNNING", "[+] Starting socks5 proxy at " + addr + "\n"), kStopped}));
}

TEST(ClientStart, InterruptDetachesTheServerAndLaterStartsAreRefused) {
    uint16_t port = static_cast<uint16_t>(testsupport::free_port());
    std::string addr = "127.0.0.1:" + std::to_string(port);
    auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
    Made m = make_client(ctx, addr);

    auto first = start_async(m.client);
    // Waiting until the port accepts makes sure the first start holds the lock before the second
    // begins; otherwise either could win.
    ASSERT_TRUE(clienttest::accepts(port));
    // The lock is held for the whole of the first Start: a second one waits.
    auto second = start_async(m.client);
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);

    // Cancelling makes the first start return and release the lock. The second then gets it, finds
    // the client started, and is refused instead of listening again.
    cancel();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    auto [started, err] = first.get();
    EXPECT_TRUE(started);
    EXPECT_FALSE(err) << err.text();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    auto refused = second.get();
    EXPECT_FALSE(refused.first);
    EXPECT_TRUE(base::is(refused.second, client::ErrAlreadyRunning())) << refused.second.text();
    EXPECT_EQ(refused.second.text(), "already initialized");
    // The first Start logs its "STOPPED" after letting go of the lock, so it
    // may come before or after the second one's refusal.
    auto events = m.events->take();
    // Both futures are ready, so all events are in: "RUNNING" and "STOPPED" from the first start,
    // the error and "STOPPED" from the second. A wrong size ends the test here, before begin() + 1
    // could step past an empty vector.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], log("RUNNING", "[+] Starting socks5 proxy at " + addr + "\n"));
    std::vector<Event> rest(events.begin() + 1, events.end());
    // Counting ignores the order of the last three events, which depends on how the two threads
    // interleave.
    auto count = [&](const Event& e) { return std::count(rest.begin(), rest.end(), e); };
    EXPECT_EQ(count(kStopped), 2);
    EXPECT_EQ(count(error("Cannot start proxy server, already running")), 1);

    // Detached: still started, still serving, and every later Start is refused.
    EXPECT_TRUE(m.client->is_started());
    auto again = m.client->start();
    EXPECT_FALSE(again.first);
    EXPECT_TRUE(base::is(again.second, client::ErrAlreadyRunning()));
    EXPECT_EQ(m.events->take(), (std::vector<Event>{error("Cannot start proxy server, already running"), kStopped}));
    // The context is cancelled and start() has returned, yet the server still answers; this is the
    // case that kept() holds clients for.
    expect_serving(port);
}

// Every way a CONNECT's dial can fail gets reply 4, and neither the server
// nor the waiting Start notices: the next client is served as usual.
TEST(ClientConnect, UndialableTargetsGetHostUnreachableAndServingGoesOn) {
    uint16_t port = static_cast<uint16_t>(testsupport::free_port());
    auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
    Made m = make_client(ctx, "127.0.0.1:" + std::to_string(port));
    auto running = start_async(m.client);
    ASSERT_TRUE(clienttest::accepts(port));

    // Here the TCP connect succeeds and the dial fails only afterwards, when the peer closes. The
    // other rows fail at the connect itself.
    Listening hangs_up(true);
    uint16_t closed4 = static_cast<uint16_t>(testsupport::free_port());
    struct Row {
        const char* what;
        Octets request;
    };
    const Row rows[] = {
        {"nothing listens", connect_request({1, 127, 0, 0, 1}, closed4)},
        {"nothing listens on ::1", connect_request({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, closed4)},
        {"a peer that hangs up instead of speaking obfs4", connect_request({1, 127, 0, 0, 1}, hangs_up.port)},
        {"a name for a port where nothing listens",
         connect_request({3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}, closed4)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send({5, 1, 0}));
        ASSERT_EQ(hex(c.recv(2)), "05 00");
        ASSERT_TRUE(c.send(r.request));
        // Reply code 4 is followed by an all-zero IPv4 address and port, ten octets in all. The
        // wait is longer than the default 5 s because the reply comes only once the dial has
        // failed.
        EXPECT_EQ(hex(c.recv(10, 10s)), "05 04 00 01 00 00 00 00 00 00");
        EXPECT_TRUE(c.ends());
        EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);
    }
    expect_serving(port);
    // The failed dials add no events over TCP: the list still holds just the start.
    EXPECT_EQ(
        m.events->events(),
        (std::vector<Event>{log("RUNNING", "[+] Starting socks5 proxy at 127.0.0.1:" + std::to_string(port) + "\n")}));
    cancel();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(running.get().first);
}

// With KCP, each CONNECT is announced with its target before the dial.
TEST(ClientConnect, KcpDialsAreAnnounced) {
    uint16_t port = static_cast<uint16_t>(testsupport::free_port());
    auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
    Made m = make_client(ctx, "127.0.0.1:" + std::to_string(port), kCert, bridge::Carrier::kKcp);
    auto running = start_async(m.client);
    ASSERT_TRUE(clienttest::accepts(port));

    uint16_t target = static_cast<uint16_t>(testsupport::free_port(true));
    const Event dialing = log("RUNNING", "Dialing kcp://127.0.0.1:" + std::to_string(target) + "\n");
    // Events are not taken between rounds, so the second round waits for two equal ones; waiting
    // for one would be met by the first round's.
    for (size_t i = 1; i <= 2; i++) {
        RawClient c(port);
        ASSERT_TRUE(c.send({5, 1, 0}));
        ASSERT_EQ(hex(c.recv(2)), "05 00");
        ASSERT_TRUE(c.send(connect_request({1, 127, 0, 0, 1}, target)));
        ASSERT_TRUE(m.events->wait_for(dialing, i, 5s)) << i;
    }
    // One event for the start and one for each of the two dials.
    EXPECT_EQ(m.events->events().size(), 3u);
    cancel();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
}

}  // namespace
