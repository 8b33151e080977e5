// The server's lifecycle: what listen_and_serve refuses, the accept loop's
// retry schedule, the done signal, and connections that outlive Serve.
#include <gtest/gtest.h>

#include <deque>

#include "base/text.h"
#include "testing.h"

using namespace socks5test;

namespace {

// A port that was free a moment ago.
std::string free_address() {
    // Port 0 lets the kernel pick a free port, and the listener is closed before the address is
    // returned. Nothing reserves the port afterwards, so callers bind or probe it soon.
    auto l = base::block_on(socks5::TcpListener::listen("127.0.0.1:0")).value();
    std::string a = l->addr().text();
    on_io([l] { l->close(); });
    return a;
}

uint16_t port_of(const std::string& address) {
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// listen_and_serve writes bind_ip on the executor's thread: read it there.
std::string bind_ip_of(const std::shared_ptr<socks5::Server>& s) {
    std::string out;
    // The lambda writes to a local by reference, so this is right only because on_io returns after
    // the lambda has run.
    on_io([&] { out = s->bind_ip; });
    return out;
}

// Runs listen_and_serve (or Serve) as a task; its result arrives in the future.
std::future<base::Error> start(std::function<asio::awaitable<base::Error>()> serve) {
    auto done = std::make_shared<std::promise<base::Error>>();
    auto fut = done->get_future();
    // The coroutine lambda captures nothing and takes what it needs as parameters. Parameters are
    // kept in the coroutine's frame, whereas captures would die with the temporary lambda at the
    // end of this statement, while the task may still be running.
    base::spawn([](std::function<asio::awaitable<base::Error>()> f,
                   std::shared_ptr<std::promise<base::Error>> d) -> asio::awaitable<void> {
        d->set_value(co_await f());
    }(std::move(serve), done));
    return fut;
}

// Hands out what its script says: a failure with a system error, or a connection.
class ScriptedListener : public socks5::Listener {
public:
    // A step with a conn is a success and its errnum is ignored; errnum counts only when conn is
    // null.
    struct Step {
        int errnum = 0;
        base::StreamPtr conn;
    };
    explicit ScriptedListener(std::deque<Step> steps) : steps_(std::move(steps)) {}

    asio::awaitable<socks5::Accepted> accept() override {
        // A script that has run out fails with EINVAL instead of waiting for a connection, so a
        // Serve that asks once too often gets an error of its own rather than hanging the test.
        if (steps_.empty()) {
            auto ec = std::make_error_code(std::errc::invalid_argument);
            co_return socks5::Accepted{nullptr, base::errorf("accept scripted: {}", base::error_text(ec)), ec};
        }
        // Copied before the pop, which destroys the front element.
        Step s = steps_.front();
        steps_.pop_front();
        if (s.conn) co_return socks5::Accepted{s.conn, {}, {}};
        std::error_code ec(s.errnum, std::system_category());
        co_return socks5::Accepted{nullptr, base::errorf("accept scripted: {}", base::error_text(ec)), ec};
    }
    // Only records the call, so a test can tell whether Serve closed its listener; it does not
    // change what accept hands out.
    base::Error close() override {
        closed = true;
        return {};
    }
    base::NetAddr addr() const override { return {}; }
    std::atomic<bool> closed{false};

private:
    std::deque<Step> steps_;
};

// One accepted loopback connection and the raw client on its other end.
struct LoopbackPair {
    // Members are initialised in the order declared, and that order matters: the client needs the
    // listener's port, and accept needs the client's connection to take.
    std::shared_ptr<socks5::TcpListener> l = base::block_on(socks5::TcpListener::listen("127.0.0.1:0")).value();
    RawClient client{l->addr().port};
    base::StreamPtr accepted = base::block_on(l->accept()).conn;
    ~LoopbackPair() {
        // The lambda holds its own reference to the listener, taken from the member through a
        // local copy.
        auto lis = l;
        on_io([lis] { lis->close(); });
    }
};

}  // namespace

TEST(Server, ListenAndServeRefusesBeforeOpeningAnything) {
    struct Case {
        const char* bind_ip;
        bool shutting_down;
        std::string err;
    } cases[] = {
        {"0.0.0.0", false, "socks: server bindIP shouldn't be zero"},
        {"::", false, "socks: server bindIP shouldn't be zero"},
        {"127.0.0.1", true, "socks: Server closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind_ip);
        auto server = std::make_shared<socks5::Server>();
        server->address = free_address();
        server->bind_ip = c.bind_ip;
        // This case has a valid bind_ip, so the shutdown flag alone can be the reason for the
        // refusal.
        if (c.shutting_down) server->is_shutdown = 1;
        auto err = base::block_on(server->listen_and_serve());
        EXPECT_EQ(err.text(), c.err);
        if (c.shutting_down) {
            EXPECT_TRUE(base::is(err, socks5::ErrServerClosed()));
        }
        // A refusal that came after the port was opened would return the same error; only a failed
        // connection shows that no listener was left behind.
        RawClient probe(port_of(server->address));
        EXPECT_FALSE(probe.connected()) << "nothing may listen";
    }
}

TEST(Server, ListenAndServeServesAndSettlesBindIP) {
    EchoServer echo;
    struct Case {
        std::string bind_ip, want;
    } cases[] = {{"", "localhost"}, {"127.0.0.1", "127.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind_ip);
        auto server = std::make_shared<socks5::Server>();
        server->address = free_address();
        server->bind_ip = c.bind_ip;
        auto served = start([server] { return server->listen_and_serve(); });
        // Serving: a client gets through.
        for (int i = 0; i < 100 && !RawClient(port_of(server->address)).connected(); i++)
            std::this_thread::sleep_for(10ms);
        expect_serves(port_of(server->address), echo.port(), "start");
        // Read after a client has been served, when listen_and_serve is sure to have settled the
        // value: an empty one becomes "localhost", a given one stays.
        EXPECT_EQ(bind_ip_of(server), c.want);
        server->close();
        // Waiting with a limit first makes a Serve that does not end a test failure; get() alone
        // would block forever.
        ASSERT_EQ(served.wait_for(3s), std::future_status::ready);
        EXPECT_TRUE(base::is(served.get(), socks5::ErrServerClosed()));
    }
}

TEST(Server, ZeroValueListensOnPort1080) {
    if (RawClient(1080).connected()) GTEST_SKIP() << "port 1080 is taken on this machine";
    auto server = std::make_shared<socks5::Server>();
    auto served = start([server] { return server->listen_and_serve(); });
    bool up = false;
    for (int i = 0; i < 100 && !(up = RawClient(1080).connected()); i++) std::this_thread::sleep_for(10ms);
    // Another program can take the port after the first probe. Serve has then already returned its
    // error, and the test is skipped with that text; a server that still runs but can't be reached
    // fails below.
    if (!up && served.wait_for(0s) == std::future_status::ready) GTEST_SKIP() << served.get().text();
    EXPECT_TRUE(up);
    EXPECT_EQ(bind_ip_of(server), "localhost");
    server->close();
    EXPECT_EQ(served.wait_for(3s), std::future_status::ready);
}

TEST(Server, AddressInUseComesBackAtOnce) {
    // Stays open until the end of the test, so the port is in use during the whole call.
    auto taken = base::block_on(socks5::TcpListener::listen("127.0.0.1:0")).value();
    LogCapture log;
    auto server = std::make_shared<socks5::Server>();
    server->address = taken->addr().text();
    server->error_log = log.func();
    auto err = base::block_on(server->listen_and_serve());
    EXPECT_EQ(err.text(), "listen tcp " + server->address + ": bind: address already in use");
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    on_io([taken] { taken->close(); });
}

// Temporary failures back off 5ms, doubling, up to 1s; an accepted connection
// in between does not start the schedule again, and any other failure ends
// Serve with that error, the listener left open.
TEST(Server, AcceptRetrySchedule) {
    LoopbackPair pair;
    std::deque<ScriptedListener::Step> script;
    // Seven failures double the wait from 5ms to 320ms. The ENFILE after them waits 640ms, and the
    // ETIMEDOUT would wait 1280ms but is held to 1s.
    for (int i = 0; i < 7; i++) script.push_back({EMFILE, nullptr});
    script.push_back({ENFILE, nullptr});
    script.push_back({ETIMEDOUT, nullptr});
    // Placed after the limit is reached, so that a schedule starting again would show: the EMFILE
    // that follows would then wait 5ms, not 1s.
    script.push_back({0, pair.accepted});
    script.push_back({EMFILE, nullptr});
    script.push_back({ECONNRESET, nullptr});
    auto listener = std::make_shared<ScriptedListener>(std::move(script));

    LogCapture log;
    auto server = std::make_shared<socks5::Server>();
    server->error_log = log.func();
    auto began = std::chrono::steady_clock::now();
    auto err = base::block_on(server->serve(listener));
    auto took = std::chrono::steady_clock::now() - began;

    EXPECT_EQ(err.text(), "accept scripted: connection reset by peer");
    EXPECT_FALSE(listener->closed) << "Serve never closes its listener";
    {
        std::lock_guard lk(server->mu);
        EXPECT_TRUE(server->listeners->empty());
    }
    std::vector<std::string> want;
    const char* errs[] = {"too many open files", "too many open files",           "too many open files",
                          "too many open files", "too many open files",           "too many open files",
                          "too many open files", "too many open files in system", "connection timed out",
                          "too many open files"};
    const char* delays[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    for (int i = 0; i < 10; i++)
        want.push_back(std::string("socks: Accept error: accept scripted: ") + errs[i] + ", retrying in " + delays[i]);
    // The scripted connection was served too: its client sends a bad version.
    pair.client.send(hex_bytes("06"));
    // Ten retry lines and one from the served connection. That one is logged by a task of its own,
    // so the retries are picked out by prefix before their order is compared.
    ASSERT_TRUE(log.wait_count(11));
    auto lines = log.lines();
    std::vector<std::string> retries;
    for (const auto& l : lines)
        if (l.rfind("socks: Accept error:", 0) == 0) retries.push_back(l);
    EXPECT_EQ(retries, want);
    EXPECT_TRUE(
        log.wait_for("socks5 read " + pair.client.local_text() + " \"check version\":error socks protocol version: 6"))
        << log.joined();
    // The waits are real: 5+10+...+640 ms, then 1s twice.
    EXPECT_GE(took, 3200ms);
}

TEST(Server, DoneSignalAndShuttingDown) {
    // Once the done signal is closed, an accept failure ends Serve quietly.
    {
        LogCapture log;
        auto server = std::make_shared<socks5::Server>();
        server->error_log = log.func();
        server->get_done_chan()->close();
        // EMFILE would normally be logged and retried. Here neither may happen, which shows that
        // the done signal is looked at before the error is judged temporary.
        auto listener = std::make_shared<ScriptedListener>(std::deque<ScriptedListener::Step>{{EMFILE, nullptr}});
        EXPECT_TRUE(base::is(base::block_on(server->serve(listener)), socks5::ErrServerClosed()));
        EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
    // A server that is shutting down does not start serving a listener.
    {
        auto server = std::make_shared<socks5::Server>();
        server->is_shutdown = 1;
        auto listener = std::make_shared<ScriptedListener>(std::deque<ScriptedListener::Step>{});
        EXPECT_TRUE(base::is(base::block_on(server->serve(listener)), socks5::ErrServerClosed()));
        std::lock_guard lk(server->mu);
        // Looks into the set without a null check, so it relies on serve having created the set
        // even when it refuses.
        EXPECT_TRUE(server->listeners->empty());
    }
}

TEST(Server, ConnectionsOutliveServe) {
    EchoServer echo;
    auto server = std::make_shared<socks5::Server>();
    auto running = std::make_unique<Running>(server);
    uint16_t port = running->port;
    RawClient c(port);
    c.send(hex_bytes("05 01 00"));
    // Only the method negotiation is finished when Serve ends. The CONNECT is sent afterwards, so
    // the connection must still be able to open a new destination, not just relay to one it
    // already has.
    ASSERT_EQ(hex_of(c.recv(2)), "05 00");
    running.reset();  // the listener closes and Serve returns
    EXPECT_FALSE(RawClient(port).connected());
    // Served directly, the server never settled bind_ip.
    EXPECT_EQ(bind_ip_of(server), "");
    c.send(cat({hex_bytes("05 01 00"), loopback(echo.port())}));
    // An IPv4 reply is 10 bytes: 4 of header, 4 of address and 2 of port. Reading exactly that
    // many leaves the echoed text as the next thing in the stream.
    EXPECT_EQ(c.recv(10).size(), 10u);
    c.send(text("still here"));
    EXPECT_EQ(c.recv(10), text("still here"));
}
