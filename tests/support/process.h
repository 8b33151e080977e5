// Child processes for end-to-end tests: start a program with its own
// environment, read its output as it comes, and stop it (by its PID, only
// this one) when the test is done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Process {
public:
    // Starts argv[0] (looked up on PATH) with the current environment plus
    // `env`. Standard input is a pipe that stays open until stop().
    Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    // Waits until a line of standard output (or error, with from_stderr) holds
    // `needle`; returns that line.
    std::optional<std::string> wait_line(const std::string& needle, std::chrono::milliseconds limit,
                                         bool from_stderr = false);
    // Sends a signal to the child alone.
    void signal(int sig);
    // Waits for the child to end; its exit status, or -signal when a signal ended it.
    // Once it has ended, the output it wrote last has been read too (unless
    // a process it left behind still holds its pipes open).
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after a grace period; reaps the child.
    void stop();
    // Closes the child's standard input, as a parent that wants it gone does.
    void close_stdin();

    std::string stdout_text();
    std::string stderr_text();
    // Counts the stderr lines holding `needle`.
    int count_stderr(const std::string& needle);

private:
    void reader(int fd, std::string* into);
    // Waits (bounded) until both readers have seen the end of their pipe.
    void drain(std::chrono::milliseconds limit);

    int pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    std::mutex mu_;
    std::condition_variable drained_;
    int open_pipes_ = 2;
    std::atomic<bool> quit_{false};  // readers give up on pipes a grandchild keeps open
    std::string out_, err_;
    std::thread out_thread_, err_thread_;
};

// A free TCP (or UDP) port on 127.0.0.1 at the moment of asking; 0 when
// none could be bound.
int free_port(bool udp = false);

// Path of a program built next to the tests (build/corvane-client and friends).
std::string build_path(const std::string& relative);

}  // namespace testsupport
