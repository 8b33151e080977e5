#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace base {

namespace {

std::atomic<int> g_fd{2};

// The current local time, e.g. "2026/12/20 04:45:10 ".
std::string log_prefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

}  // namespace

void set_log_fd(int fd) { g_fd.store(fd); }

void log_line(std::string_view message) {
    std::string line = log_prefix();
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    int fd = g_fd.load();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void fatal(std::string_view message) {
    log_line(message);
    std::_Exit(1);
}

void die(std::string_view why) {
    log_line(why);
    std::abort();
}

}  // namespace base
