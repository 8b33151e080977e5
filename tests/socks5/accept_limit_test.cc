// Real descriptor exhaustion: with the process out of descriptors the accept
// loop backs off and says so, and serves the waiting client once descriptors
// are back. Its own binary, because it lowers the process's RLIMIT_NOFILE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "testing.h"

using namespace socks5test;

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

TEST(AcceptLimit, OutOfDescriptorsBacksOffAndRecovers) {
#ifdef UNDER_SANITIZER
    // The sanitizers probe memory through a pipe: with no descriptor left
    // they report objects they cannot read as broken.
    GTEST_SKIP() << "needs descriptors the sanitizers would take";
#endif
    LogCapture log;
    auto server = std::make_shared<socks5::Server>();
    server->error_log = log.func();
    Running run(server);
    const std::string where = run.listener->addr().text();

    // The client's own descriptor comes first; its connect needs no new one.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = fcntl(client, F_DUPFD, 0);
    ASSERT_GE(highest, 0);
    ::close(highest);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 32);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int i = 0; i < 4096; i++) {
        int fd = ::dup(client);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    ASSERT_LT(::dup(client), 0) << "descriptors should be exhausted";

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(run.port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    const std::string prefix = "socks: Accept error: accept tcp " + where + ": too many open files, retrying in ";
    bool backed_off = log.wait_for(prefix + "20ms", 5s);

    for (int fd : filler) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(backed_off) << log.joined();
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], prefix + "5ms");
    EXPECT_EQ(lines[1], prefix + "10ms");
    EXPECT_EQ(lines[2], prefix + "20ms");

    // Descriptors are back: the waiting client is accepted and served.
    RawClient c(RawClient::Adopt{}, client);
    c.send(hex_bytes("05 01 00"));
    EXPECT_EQ(hex_of(c.recv(2, 5s)), "05 00");
}
