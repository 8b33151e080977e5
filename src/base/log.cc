#include "base/log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for minutes of ordinary logging while the reader of standard error
// is stalled; beyond it lines are dropped rather than held without bound.
constexpr size_t kPendingLimit = 256 << 10;
constexpr auto kFoldWindow = std::chrono::seconds(1);
// How often the buffer is offered to a descriptor that would not take it.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// The current local time, e.g. "2026/12/20 04:45:10 ".
std::string log_prefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

std::string as_line(std::string_view message) {
    std::string line = log_prefix();
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    return line;
}

struct Fold {
    Clock::time_point since;  // when the line that opened the window was written
    uint64_t folded = 0;
    std::string last;
};

// Everything behind one mutex, which is only ever held for writes that
// cannot block. Never destroyed: the process leaves through _Exit while
// tasks may still log.
struct LogState {
    std::mutex mu;
    std::condition_variable wake;
    int fd = 2;
    std::string pending;
    uint64_t dropped = 0;
    std::map<std::string, Fold, std::less<>> folds;
    bool helper_started = false;

    // Hands the descriptor what it takes without blocking. A pipe that polls
    // writable has room for PIPE_BUF octets at least, so a write of no more
    // than that returns at once; a file or a terminal polls writable when a
    // write would not wait.
    void drain() {
        for (;;) {
            if (pending.empty()) {
                if (dropped == 0) return;
                take_drop_note();
            }
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || (p.revents & POLLOUT) == 0) {
                // A descriptor that is closed or broken will never take it.
                if (ready > 0) pending.clear();
                return;
            }
            size_t n = std::min(pending.size(), static_cast<size_t>(PIPE_BUF));
            ssize_t wrote = ::write(fd, pending.data(), n);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) pending.clear();
                return;
            }
            pending.erase(0, static_cast<size_t>(wrote));
        }
    }

    // The count of lines dropped goes where they would have been.
    void take_drop_note() {
        pending.append(as_line(fmt::format("({} log lines dropped: standard error was not being read)", dropped)));
        dropped = 0;
    }

    void emit(std::string_view message) {
        std::string line = as_line(message);
        drain();
        if (!pending.empty() && pending.size() + line.size() > kPendingLimit) {
            dropped++;
            start_helper();
            return;
        }
        if (dropped > 0) take_drop_note();
        pending.append(line);
        drain();
        if (!pending.empty()) start_helper();
    }

    void emit_folded(const Fold& f) {
        if (f.folded == 1) emit(f.last);
        else emit(fmt::format("{} (and {} more like this in the last second)", f.last, f.folded - 1));
    }

    // Writes every fold whose second is over (every fold when `all`), and
    // tells when the next one ends.
    std::optional<Clock::time_point> close_folds(Clock::time_point now, bool all) {
        std::optional<Clock::time_point> next;
        for (auto it = folds.begin(); it != folds.end();) {
            Fold& f = it->second;
            auto ends = f.since + kFoldWindow;
            if (all || ends <= now) {
                if (f.folded > 0) emit_folded(f);
                it = folds.erase(it);
                continue;
            }
            if (f.folded > 0 && (!next || ends < *next)) next = ends;
            ++it;
        }
        return next;
    }

    // The thread that writes folded lines when their second ends and offers
    // the buffer again while the descriptor would not take it. Started the
    // first time either has work, so a process that never needs it has none;
    // woken whenever there is new work for it.
    void start_helper() {
        if (helper_started) {
            wake.notify_one();
            return;
        }
        helper_started = true;
        std::thread([this] {
            std::unique_lock lk(mu);
            for (;;) {
                auto next = close_folds(Clock::now(), false);
                drain();
                if (!pending.empty()) {
                    auto retry = Clock::now() + kRetryPause;
                    if (!next || retry < *next) next = retry;
                }
                if (next) wake.wait_until(lk, *next);
                else wake.wait(lk);
            }
        }).detach();
    }
};

LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

}  // namespace

void set_log_fd(int fd) {
    LogState& s = state();
    std::lock_guard lk(s.mu);
    s.fd = fd;
}

void log_line(std::string_view message) {
    LogState& s = state();
    std::lock_guard lk(s.mu);
    s.emit(message);
}

void log_folded(std::string_view kind, std::string_view message) {
    LogState& s = state();
    std::lock_guard lk(s.mu);
    auto now = Clock::now();
    auto it = s.folds.find(kind);
    if (it != s.folds.end() && now < it->second.since + kFoldWindow) {
        Fold& f = it->second;
        if (f.folded++ == 0) s.start_helper();
        f.last.assign(message);
        return;
    }
    if (it != s.folds.end()) {
        if (it->second.folded > 0) s.emit_folded(it->second);
        it->second = Fold{now, 0, {}};
    } else {
        s.folds.emplace(std::string(kind), Fold{now, 0, {}});
    }
    s.emit(message);
}

void flush_log() {
    LogState& s = state();
    std::unique_lock lk(s.mu);
    s.close_folds(Clock::now(), true);
    // A bounded wait: an exit must not hang on a reader that has stopped.
    for (int i = 0; i < 10 && !s.pending.empty(); i++) {
        pollfd p{s.fd, POLLOUT, 0};
        lk.unlock();
        ::poll(&p, 1, 10);
        lk.lock();
        s.drain();
    }
}

void fatal(std::string_view message) {
    log_line(message);
    flush_log();
    std::_Exit(1);
}

void die(std::string_view why) {
    log_line(why);
    flush_log();
    std::abort();
}

}  // namespace base
