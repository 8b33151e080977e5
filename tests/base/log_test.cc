// The process log: folding of lines of one kind within a second, and
// writing that never waits for a stalled reader of the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "

std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    return out;
}

// The log caught in a memory file, which always takes a write at once.
class MemoryLog {
public:
    MemoryLog() : fd_(memfd_create("log-test", MFD_CLOEXEC)) { base::set_log_fd(fd_); }
    ~MemoryLog() {
        base::set_log_fd(2);
        ::close(fd_);
    }
    std::vector<std::string> lines() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return messages(out);
    }
    // Waits (boundedly) until `n` lines are there.
    std::vector<std::string> wait_lines(size_t n, std::chrono::milliseconds within = 3s) const {
        auto until = std::chrono::steady_clock::now() + within;
        auto got = lines();
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            got = lines();
        }
        return got;
    }

private:
    int fd_;
};

TEST(Log, LinesOfOneKindWithinASecondAreFolded) {
    MemoryLog log;
    for (int i = 0; i < 1000; i++) base::log_folded("lost", "lost datagram " + std::to_string(i));
    base::log_folded("peer", "peer moved");
    base::log_folded("peer", "peer moved back");
    base::log_line("plain");
    base::log_line("plain");
    // The first of each kind at once, exactly as given; plain lines never fold.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"lost datagram 0", "peer moved", "plain", "plain"}));

    // When the second is over: the last of the rest with their count, or
    // alone when it was the only one.
    auto got = log.wait_lines(6);
    ASSERT_EQ(got.size(), 6u);
    std::vector<std::string> folds(got.begin() + 4, got.end());
    std::sort(folds.begin(), folds.end());
    EXPECT_EQ(folds, (std::vector<std::string>{"lost datagram 999 (and 998 more like this in the last second)",
                                               "peer moved back"}));

    // After the fold a line of that kind opens a new second and is written whole.
    base::log_folded("lost", "lost again");
    base::log_folded("lost", "lost once more");
    got = log.lines();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got.back(), "lost again");
    // What waits for its second is written by a flush, as before an exit.
    base::flush_log();
    got = log.lines();
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got.back(), "lost once more");
}

TEST(Log, TheFormatStringIsTheKind) {
    MemoryLog log;
    for (int i = 0; i < 3; i++) base::logf_folded("Cannot get connection: {}", i);
    for (int i = 0; i < 3; i++) base::logf_folded("Write err: {}", i);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Cannot get connection: 0", "Write err: 0"}));
    base::flush_log();
    auto got = log.lines();
    ASSERT_EQ(got.size(), 4u);
    std::sort(got.begin() + 2, got.end());
    EXPECT_EQ(got[2], "Cannot get connection: 2 (and 1 more like this in the last second)");
    EXPECT_EQ(got[3], "Write err: 2 (and 1 more like this in the last second)");
}

// A pipe whose reader has stopped: logging returns all the same, keeps
// what fits in its buffer, and once the reader reads again hands on what it
// kept, says how many lines it had to drop, and goes on.
TEST(Log, AStalledReaderNeverBlocksTheWriter) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // Fill the pipe before logging into it.
    int flags = fcntl(p[1], F_GETFL);
    fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
    std::string filler(4096, 'f');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(p[1], filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
    fcntl(p[1], F_SETFL, flags);
    base::set_log_fd(p[1]);

    constexpr int kLines = 2000;  // 400 kB: more than is kept
    const std::string body(190, 'x');
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; i++) base::log_line("line " + std::to_string(i) + " " + body);
    });
    bool returned = logging.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "logging waited for the reader";

    // Read everything back until the line logged after the reader came back.
    std::string text;
    auto until = std::chrono::steady_clock::now() + 10s;
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    bool after_logged = false;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until && text.find("after the stall") == std::string::npos) {
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<size_t>(n));
        else std::this_thread::sleep_for(5ms);
        if (!after_logged && text.size() > filled) {
            base::log_line("after the stall");
            after_logged = true;
        }
    }
    base::set_log_fd(2);
    if (!returned) logging.wait();
    ::close(p[0]);
    ::close(p[1]);

    auto lines = messages(text.substr(std::min(filled, text.size())));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "after the stall");
    // Lines 0..k-1 kept and in order, then the count of the dropped ones.
    int kept = 0;
    while (kept < static_cast<int>(lines.size()) && lines[kept] == "line " + std::to_string(kept) + " " + body) kept++;
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, kLines);
    ASSERT_LT(static_cast<size_t>(kept + 1), lines.size());
    EXPECT_EQ(lines[kept],
              "(" + std::to_string(kLines - kept) + " log lines dropped: standard error was not being read)");
}

}  // namespace
