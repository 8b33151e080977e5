// The process log (base::logf and friends) caught in memory: while one of
// these lives, log lines go to it instead of standard error. Link
// corvane_base to use it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/log.h"

namespace testsupport {

class ProcessLog {
public:
    ProcessLog() : fd_(memfd_create("corvane-log", MFD_CLOEXEC)) {
        if (fd_ >= 0) base::set_log_fd(fd_);
    }
    ~ProcessLog() {
        stop();
        if (fd_ >= 0) ::close(fd_);
    }
    ProcessLog(const ProcessLog&) = delete;
    ProcessLog& operator=(const ProcessLog&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Sends the log back to standard error; what was caught stays readable.
    void stop() {
        if (catching_) base::set_log_fd(2);
        catching_ = false;
    }
    // Everything logged so far, prefixes and line breaks included.
    std::string text() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
    }

private:
    int fd_;
    bool catching_ = fd_ >= 0;
};

}  // namespace testsupport
