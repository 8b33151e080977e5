/*
 * Starts a child program with pipes on its standard streams and collects its output while the test
 * goes on. Two reader threads append to out_ and err_ under mu_, and the waiting and text methods
 * look at those strings under the same lock. status_ is set once, when wait_exit() reaps the
 * child, and from then on no signal is sent to that PID. stop() may be called more than once, and
 * the destructor calls it before joining the readers.
 */
#include "support/process.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifndef CORVANE_BUILD_DIR
#error "CORVANE_BUILD_DIR must be defined"
#endif

extern char** environ;

namespace testsupport {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    // Everything the child needs is made before fork: the test process has
    // other threads, so between fork and exec only async-signal-safe calls
    // are allowed (no setenv, no malloc, no stdio).
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Entries in `env` replace inherited ones of the same name.
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only after env_text has stopped growing, since growth would move the
    // strings and leave them dangling.
    for (auto& kv : env_text) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string exec_failed = "exec " + argv.at(0) + " failed\n";

    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of other children; the copies dup2 makes on 0, 1 and 2 do
    // not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Nothing else of the test's goes along: sockets the test opened
        // without close-on-exec (Asio opens them so) would otherwise stay
        // open in the child, and a connection the test closes would live on
        // there.
        if (close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 4096; fd++) close(fd);
        // Let the child have SIGINT and SIGTERM even when the test runner
        // ignores or blocks them.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGTERM, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvpe(args[0], args.data(), envp.data());
        ssize_t ignored = write(2, exec_failed.data(), exec_failed.size());
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or the readers would never see end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_fd_ = in[1];
    out_thread_ = std::thread([this, fd = out[0]] { reader(fd, &out_); });
    err_thread_ = std::thread([this, fd = err[0]] { reader(fd, &err_); });
}

Process::~Process() {
    stop();
    // Gives the readers time to take the last output. If another process still holds a pipe open,
    // this times out and quit_ ends the loops, so the joins cannot hang on it.
    drain(std::chrono::milliseconds(2000));
    quit_ = true;
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

void Process::reader(int fd, std::string* into) {
    char buf[65536];
    while (!quit_) {
        pollfd p{fd, POLLIN, 0};
        // The timeout lets the loop look at quit_ about ten times a second even when the pipe is
        // silent.
        int r = poll(&p, 1, 100);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        into->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    std::lock_guard lk(mu_);
    open_pipes_--;
    drained_.notify_all();
}

void Process::drain(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    drained_.wait_for(lk, limit, [this] { return open_pipes_ == 0; });
}

std::optional<std::string> Process::wait_line(const std::string& needle, std::chrono::milliseconds limit,
                                              bool from_stderr) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lk(mu_);
            const std::string& text = from_stderr ? err_ : out_;
            // Searches from the start each time, so a line printed before the call counts too.
            // With "a\nport 80\n" and needle "port", pos is 2, start is 2 and end is 9, which
            // gives "port 80". A match whose line break has not arrived yet is left for a later
            // round.
            size_t pos = text.find(needle);
            if (pos != std::string::npos) {
                size_t start = text.rfind('\n', pos);
                start = start == std::string::npos ? 0 : start + 1;
                size_t end = text.find('\n', pos);
                if (end != std::string::npos) return text.substr(start, end - start);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

void Process::signal(int sig) {
    // Once the child is reaped, its PID may belong to another process.
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int st = 0;
        // waitpid has no time limit of its own, so it is polled without blocking.
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL gives -9.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            drain(std::chrono::milliseconds(2000));
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

void Process::stop() {
    if (pid_ <= 0) return;
    if (!status_) {
        kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::milliseconds(3000))) {
            kill(pid_, SIGKILL);
            wait_exit(std::chrono::milliseconds(3000));
        }
    }
    close_stdin();
}

void Process::close_stdin() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        // Makes a second call do nothing, rather than close a descriptor that has since reused the
        // number.
        stdin_fd_ = -1;
    }
}

std::string Process::stdout_text() {
    std::lock_guard lk(mu_);
    return out_;
}

std::string Process::stderr_text() {
    std::lock_guard lk(mu_);
    return err_;
}

int Process::count_stderr(const std::string& needle) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Moving on by one counts overlapping matches, and two matches on one line count twice: "aa"
    // is found twice in "aaa".
    for (size_t pos = err_.find(needle); pos != std::string::npos; pos = err_.find(needle, pos + 1)) n++;
    return n;
}

int free_port(bool udp) {
    uint16_t port = 0;
    int fd = bind_loopback(udp ? SOCK_DGRAM : SOCK_STREAM, port);
    // Nothing holds the port from here on, so the caller can bind it, but so can another program.
    if (fd >= 0) close(fd);
    return port;
}

std::string build_path(const std::string& relative) { return std::string(CORVANE_BUILD_DIR) + "/" + relative; }

}  // namespace testsupport
