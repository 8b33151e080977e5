// A process as /proc shows it: resident memory and open descriptors, for
// tests that prove nothing grows or leaks under load.
#pragma once

namespace testsupport {

constexpr int kThisProcess = 0;  // as a pid below

struct ProcStats {
    long rss_kb = -1;  // VmRSS
    long hwm_kb = -1;  // VmHWM, the peak resident size so far
    int fds = -1;      // entries of /proc/PID/fd
    bool ok() const { return rss_kb >= 0 && fds >= 0; }
};
ProcStats proc_stats(int pid);

// Descriptors open in process `pid`, or only those that are sockets; -1
// when /proc does not show them.
int open_fds(int pid);
int open_sockets(int pid);
// Of those, the UDP sockets (v4 and v6): a count that TCP connections other
// parts of a test open and close meanwhile do not move.
int open_udp_sockets(int pid);

}  // namespace testsupport
