// A program under test as a child process: its standard output and error
// collected to the end, its signals sent by PID, its exit status. Every wait
// is bounded; a child still running when the test is done is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace cmdtest {

struct Exit {
    bool exited = false;  // ended by exit(); `code` is its status
    int code = -1;
    int signal = 0;  // the signal that ended it, when not `exited`
    bool timed_out = false;
};

class Child {
public:
    // argv[0] is both the program's path and its argument zero. The child
    // starts with SIGINT, SIGTERM and SIGHUP at their default actions and no
    // signal blocked, whatever the test runner left behind, and with standard
    // input at /dev/null.
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Collects output until standard output (or error) holds `needle`.
    bool wait_stdout(std::string_view needle, std::chrono::milliseconds limit) { return wait_for(out, needle, limit); }
    bool wait_stderr(std::string_view needle, std::chrono::milliseconds limit) { return wait_for(err, needle, limit); }
    // Collects output for `d` and tells whether the child is still running.
    bool still_running_after(std::chrono::milliseconds d);
    void signal(int sig);
    // Reads both outputs to their end and reaps the child; after `limit` it
    // is killed and the exit says timed_out.
    Exit finish(std::chrono::milliseconds limit);

    std::string out, err;

private:
    bool wait_for(const std::string& text, std::string_view needle, std::chrono::milliseconds limit);
    // One round of reading, waiting at most `limit`.
    void pump(std::chrono::milliseconds limit);
    bool alive();

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    bool reaped_ = false;
};

// Runs a program to its end.
struct Run {
    std::string out, err;
    Exit exit;
};
Run run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Splits standard error into log lines, checking that each starts with the
// log's "YYYY/MM/DD HH:MM:SS " prefix and removing it. A line without it is
// kept as "<no prefix>" followed by the line, so a comparison shows it.
std::vector<std::string> log_lines(std::string_view text);

}  // namespace cmdtest
