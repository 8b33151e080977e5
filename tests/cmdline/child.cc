/*
 * Runs a program as a child process and collects its stdout and stderr through two pipes. pump()
 * does all the reading, on behalf of wait_for(), still_running_after() and finish(), so the
 * collected text grows only while one of these runs. A descriptor of -1 marks a stream that has
 * ended. finish() reads until both streams end or time runs out, then reaps the child; the
 * destructor kills and reaps a child that was never finished.
 */
#include "cmdline/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace cmdtest {

Child::Child(const std::vector<std::string>& argv) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 1 and 2 do
    // not inherit the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    // Ignored signals and the signal mask survive exec, so both are reset or a signal sent by a
    // test might never take effect.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While the parent held a write end, reading would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // posix_spawn returns the error number. The destructor does not run when a constructor throws,
    // so the read ends are closed here.
    if (rc != 0) {
        close(out_fd_);
        close(err_fd_);
        throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc));
    }
}

Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

// One round: waits up to `limit`, then reads at most 4096 bytes from each stream that is ready.
void Child::pump(std::chrono::milliseconds limit) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return;
    if (poll(fds, n, static_cast<int>(limit.count())) <= 0) return;
    for (int i = 0; i < n; i++) {
        // A hang-up is reported without being asked for; read() then returns 0 and the stream is
        // closed.
        if (!fds[i].revents) continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        bool is_out = fds[i].fd == out_fd_;
        if (got <= 0) {
            close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
            continue;
        }
        (is_out ? out : err).append(buf, static_cast<size_t>(got));
    }
}

// `text` has to be this child's `out` or `err`, since it is searched again after each pump(). Text
// already collected counts, even with no time left.
bool Child::wait_for(const std::string& text, std::string_view needle, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
        pump(left);
    }
    return true;
}

bool Child::alive() {
    siginfo_t info{};
    // WNOWAIT: look without reaping, so finish() still gets the status.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

bool Child::still_running_after(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // With both streams closed pump() returns at once, so sleeping keeps this loop from
        // spinning.
        if (out_fd_ < 0 && err_fd_ < 0) {
            usleep(10000);
            if (!alive()) return false;
            continue;
        }
        pump(std::min(left, std::chrono::milliseconds(10)));
        if (!alive()) return false;
    }
    return alive();
}

void Child::signal(int sig) {
    if (!reaped_ && pid_ > 0) kill(pid_, sig);
}

Exit Child::finish(std::chrono::milliseconds limit) {
    Exit e;
    auto until = std::chrono::steady_clock::now() + limit;
    // Output is drained before waitpid(), because a child blocked on a full pipe would never exit.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            e.timed_out = true;
            kill(pid_, SIGKILL);
            break;
        }
        pump(left);
    }
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // From here the pid may belong to another process, so signal() and the destructor leave it
    // alone.
    reaped_ = true;
    if (WIFEXITED(st)) {
        e.exited = true;
        e.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        e.signal = WTERMSIG(st);
    }
    return e;
}

Run run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    Child c(argv);
    Run r;
    r.exit = c.finish(limit);
    r.out = std::move(c.out);
    r.err = std::move(c.err);
    return r;
}

// Strips the 20-character date-time prefix. A line without one, such as "oops", becomes "<no
// prefix>oops"; a final newline adds no empty line.
std::vector<std::string> log_lines(std::string_view text) {
    static const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        std::smatch m;
        if (std::regex_search(line, m, kPrefix)) lines.push_back(line.substr(m.length()));
        else lines.push_back("<no prefix>" + line);
        start = end + 1;
    }
    return lines;
}

}  // namespace cmdtest
