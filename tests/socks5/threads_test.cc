// A server whose connections are spread over several I/O threads: relays on
// different threads at once keep every byte in order, each connection stays
// on the thread it was given, and closing the server reaches the connections
// of every thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>

#include "support/loopback.h"
#include "support/pattern.h"
#include "testing.h"

using namespace socks5test;

namespace {

// Where each dial ran: a dial runs inside its connection's task, so this is
// the connection's thread.
struct Placement {
    std::mutex mu;
    std::vector<std::thread::id> dials;
};

// A plain loopback dial that notes its thread, and fails when the stream it
// made would complete on another executor than the connection's task.
base::DialFunc placing_dial(std::shared_ptr<Placement> p) {
    return [p](std::string network, std::string address) -> asio::awaitable<base::Result<base::StreamPtr>> {
        auto ex = co_await asio::this_coro::executor;
        {
            std::lock_guard lk(p->mu);
            p->dials.push_back(std::this_thread::get_id());
        }
        auto r = co_await base::dial_tcp(base::Context::background(), network, address);
        if (!r.ok()) co_return r.error();
        // The far side's stream belongs to the same thread as the task.
        if (r.value()->executor() != ex) co_return base::Error::make("dialed stream on another executor");
        co_return base::StreamPtr(r.value());
    };
}

// The first `count` threads of the pool (all of them by default).
std::set<std::thread::id> pool_threads(size_t count = base::io_threads()) {
    std::set<std::thread::id> ids;
    for (size_t i = 0; i < count; i++) {
        std::promise<std::thread::id> id;
        asio::post(base::executor_of(i), [&id] { id.set_value(std::this_thread::get_id()); });
        ids.insert(id.get_future().get());
    }
    return ids;
}

// A server on its own 127.0.0.1 listener that spreads what it accepts.
struct SpreadServer {
    static std::shared_ptr<socks5::Server> placing_server(const std::shared_ptr<Placement>& p) {
        auto s = std::make_shared<socks5::Server>();
        s->dial = placing_dial(p);
        return s;
    }
    std::shared_ptr<Placement> placement = std::make_shared<Placement>();
    Running running{placing_server(placement), true};
    std::shared_ptr<socks5::Server>& server = running.server;
    uint16_t& port = running.port;
};

}  // namespace

TEST(Threads, RelaysOnEveryThreadAtOnceKeepTheirBytes) {
    ASSERT_GE(base::io_threads(), 2u) << "CTest sets CORVANE_IO_THREADS for this binary";
    testsupport::TcpEcho echo;  // a thread of its own, apart from the pool
    SpreadServer s;
    const size_t conns = 3 * base::io_threads();
    const size_t size = 768 * 1024;
    std::vector<std::string> failures(conns);
    // Every connection is up before any moves data, so that they all overlap.
    std::mutex mu;
    std::condition_variable cv;
    size_t up = 0;
    {
        std::vector<std::thread> clients;
        for (size_t i = 0; i < conns; i++) {
            clients.emplace_back([&, i] {
                RawClient c(s.port);
                auto answer = testsupport::socks5_request(c, testsupport::kSocksConnect, echo.port());
                {
                    std::unique_lock lk(mu);
                    up++;
                    cv.notify_all();
                    cv.wait_for(lk, 20s, [&] { return up == conns; });
                }
                if (hex_of(answer.reply).rfind("05 00", 0) != 0) {
                    failures[i] = "reply " + hex_of(answer.reply);
                    return;
                }
                // Send and read back in pieces, so that both directions of
                // every relay are busy at the same time as the others.
                auto data = testsupport::pattern(size, static_cast<unsigned>(i));
                const size_t piece = 64 * 1024;
                for (size_t off = 0; off < size; off += piece) {
                    Octets part(data.begin() + off, data.begin() + std::min(size, off + piece));
                    c.send(part);
                    if (c.recv(part.size(), 10s) != part) {
                        failures[i] = "bytes differ after offset " + std::to_string(off);
                        return;
                    }
                }
            });
        }
        for (auto& t : clients) t.join();
    }
    for (size_t i = 0; i < conns; i++) EXPECT_EQ(failures[i], "") << "connection " << i;

    auto pool = pool_threads();
    std::lock_guard lk(s.placement->mu);
    ASSERT_EQ(s.placement->dials.size(), conns);
    std::map<std::thread::id, int> per_thread;
    for (auto id : s.placement->dials) {
        EXPECT_TRUE(pool.count(id)) << "a connection ran off the pool";
        per_thread[id]++;
    }
    // Connections that overlap spread evenly: every thread got its share.
    EXPECT_EQ(per_thread.size(), pool.size());
    for (auto [id, n] : per_thread) EXPECT_EQ(n, 3);
}

TEST(Threads, CloseEndsRelaysOnEveryThread) {
    testsupport::TcpEcho echo;
    SpreadServer s;
    const size_t conns = 2 * base::io_threads();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < conns; i++) {
        clients.push_back(std::make_unique<RawClient>(s.port));
        auto answer = testsupport::socks5_request(*clients.back(), testsupport::kSocksConnect, echo.port());
        ASSERT_EQ(hex_of(answer.reply).substr(0, 5), "05 00");
        clients.back()->send(text("up"));
        ASSERT_EQ(clients.back()->recv(2), text("up"));
    }
    s.server->close();
    for (size_t i = 0; i < conns; i++) EXPECT_TRUE(clients[i]->closed_by_peer(5s)) << "connection " << i;
    // The listener went too: nothing new is taken.
    RawClient late(s.port);
    EXPECT_TRUE(!late.connected() || late.closed_by_peer(5s));
}

// One connection at a time stays with the acceptor on the process executor:
// a handshake that overlaps nothing pays for no thread switch.
TEST(Threads, OneConnectionAtATimeStaysOnTheProcessExecutor) {
    testsupport::TcpEcho echo(3);  // each relay ends from its side after the round trip
    SpreadServer s;
    auto idle = [] {
        for (int i = 0; i < 300; i++) {
            size_t sum = 0;
            for (size_t t = 0; t < base::io_threads(); t++) sum += base::connections_on(t);
            if (sum == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(idle()) << "connection " << i - 1 << " still counted";
        RawClient c(s.port);
        auto answer = testsupport::socks5_request(c, testsupport::kSocksConnect, echo.port());
        ASSERT_EQ(hex_of(answer.reply).substr(0, 5), "05 00");
        c.send(text("one"));
        ASSERT_EQ(c.recv(3), text("one"));
    }
    auto process_executor = pool_threads(1);
    std::lock_guard lk(s.placement->mu);
    ASSERT_EQ(s.placement->dials.size(), 4u);
    for (auto id : s.placement->dials) EXPECT_TRUE(process_executor.count(id));
}

// A client that has finished sending (a half-close) while its destination
// still holds the connection open no longer counts on its thread: the next
// client finds the process executor free and is not handed to another thread.
TEST(Threads, AClientThatHasFinishedSendingLeavesItsThreadFree) {
    uint16_t mute_port = 0;
    int mute = testsupport::listen_loopback(mute_port);  // takes connections, never answers or ends them
    ASSERT_GE(mute, 0);
    testsupport::TcpEcho echo(3);
    SpreadServer s;
    auto carried = [] {
        size_t sum = 0;
        for (size_t t = 0; t < base::io_threads(); t++) sum += base::connections_on(t);
        return sum;
    };
    auto settles_at = [&carried](size_t want) {
        for (int i = 0; i < 300 && carried() != want; i++) std::this_thread::sleep_for(10ms);
        return carried() == want;
    };
    ASSERT_TRUE(settles_at(0));
    RawClient first(s.port);
    ASSERT_EQ(hex_of(testsupport::socks5_request(first, testsupport::kSocksConnect, mute_port).reply).substr(0, 5),
              "05 00");
    EXPECT_EQ(carried(), 1u);
    first.shutdown_write();
    ASSERT_TRUE(settles_at(0)) << "the half-closed connection still counts";
    RawClient second(s.port);
    ASSERT_EQ(hex_of(testsupport::socks5_request(second, testsupport::kSocksConnect, echo.port()).reply).substr(0, 5),
              "05 00");
    second.send(text("two"));
    EXPECT_EQ(second.recv(3), text("two"));
    EXPECT_TRUE(first.quiet_for(100ms)) << "the first connection is still relayed";
    auto process_executor = pool_threads(1);
    {
        std::lock_guard lk(s.placement->mu);
        ASSERT_EQ(s.placement->dials.size(), 2u);
        for (auto id : s.placement->dials) EXPECT_TRUE(process_executor.count(id));
    }
    ::close(mute);
}

// The benchmark's loop of handshakes: a client closes its connection and
// opens the next one at once, so the end of the last and the arrival of the
// next often reach the process executor in one wakeup. The next must still
// find the thread free and stay there.
TEST(Threads, AClientThatReconnectsAtOnceStaysOnTheProcessExecutor) {
    uint16_t mute_port = 0;
    int mute = testsupport::listen_loopback(mute_port);
    ASSERT_GE(mute, 0);
    SpreadServer s;
    constexpr int kConnections = 30;
    for (int i = 0; i < kConnections; i++) {
        RawClient c(s.port);
        ASSERT_EQ(hex_of(testsupport::socks5_request(c, testsupport::kSocksConnect, mute_port).reply).substr(0, 5),
                  "05 00")
            << "connection " << i;
    }
    auto process_executor = pool_threads(1);
    {
        std::lock_guard lk(s.placement->mu);
        ASSERT_EQ(s.placement->dials.size(), static_cast<size_t>(kConnections));
        size_t elsewhere = 0;
        for (auto id : s.placement->dials) elsewhere += process_executor.count(id) ? 0 : 1;
        // Counted until it ends, the last connection sends about half of them
        // elsewhere. Under heavy load the kernel may still take a client's
        // SYN in before the FIN that ended its last connection (the two can
        // wait on different CPUs), so a rare one is allowed.
        EXPECT_LE(elsewhere, 2u) << "connections handed to another thread";
    }
    ::close(mute);
}

// Clients that queue up while the acceptor's thread is busy are reported by
// the kernel as one readiness: every one of them must still be taken, not
// only the first, without waiting for yet another client to arrive. And the
// acceptor's thread must stay free between arrivals: closing the server,
// which runs there, still reaches every connection.
TEST(Threads, ClientsQueuedWhileTheAcceptorIsBusyAreAllTaken) {
    testsupport::TcpEcho echo;
    SpreadServer s;
    std::promise<void> holding, release;
    asio::post(base::executor(), [&holding, held = release.get_future()] {
        holding.set_value();
        held.wait();
    });
    holding.get_future().wait();
    const size_t conns = 2 * base::io_threads();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < conns; i++) {
        clients.push_back(std::make_unique<RawClient>(s.port));
        ASSERT_TRUE(clients.back()->connected()) << "connection " << i;
    }
    release.set_value();
    for (size_t i = 0; i < conns; i++) {
        auto answer = testsupport::socks5_request(*clients[i], testsupport::kSocksConnect, echo.port());
        ASSERT_EQ(hex_of(answer.reply).substr(0, 5), "05 00") << "connection " << i;
    }
    s.server->close();
    for (size_t i = 0; i < conns; i++) EXPECT_TRUE(clients[i]->closed_by_peer(5s)) << "connection " << i;
}
