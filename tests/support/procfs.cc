/*
 * Reads memory sizes and descriptor counts of a process from its /proc directory. The counts come
 * from walking its fd directory and, for sockets, reading where each link points; UDP sockets are
 * then told apart by matching inode numbers with the kernel's UDP tables. A walk that fails gives
 * -1.
 */
#include "support/procfs.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

namespace {

std::string proc_dir(int pid) {
    return pid == kThisProcess ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

int count_fds(int pid, bool sockets_only) {
    std::error_code ec;
    int n = 0;
    // For the calling process, the walk's own directory descriptor is among the entries.
    for (std::filesystem::directory_iterator it(proc_dir(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        if (sockets_only) {
            // A descriptor closed while we look has no link left: not a socket.
            std::error_code lec;
            auto target = std::filesystem::read_symlink(it->path(), lec);
            if (lec || target.string().rfind("socket:", 0) != 0) continue;
        }
        n++;
    }
    return ec ? -1 : n;
}

}  // namespace

ProcStats proc_stats(int pid) {
    ProcStats s;
    std::ifstream in(proc_dir(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        auto field = [&](const char* key, long& into) {
            // atol skips the blanks after the key and stops at the unit: "VmRSS:   1234 kB" gives
            // 1234. Without such a line the field keeps its -1.
            if (line.rfind(key, 0) == 0) into = std::atol(line.c_str() + std::strlen(key));
        };
        field("VmRSS:", s.rss_kb);
        field("VmHWM:", s.hwm_kb);
    }
    s.fds = count_fds(pid, false);
    return s;
}

int open_fds(int pid) { return count_fds(pid, false); }
int open_sockets(int pid) { return count_fds(pid, true); }

int open_udp_sockets(int pid) {
    // The inode column of the process's UDP tables, against its socket links.
    std::set<std::string> udp;
    // These tables cover the process's whole network namespace, other processes' sockets included,
    // so they must be matched against its own descriptors below.
    for (const char* table : {"/net/udp", "/net/udp6"}) {
        std::ifstream in(proc_dir(pid) + table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode
            std::istringstream fields(line);
            std::string field;
            int read = 0;
            while (read < 10 && fields >> field) read++;
            if (read == 10) udp.insert(field);
        }
    }
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(proc_dir(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        std::string target = std::filesystem::read_symlink(it->path(), lec).string();
        if (lec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
        // Drops the 8 characters before the inode and the bracket after it: "socket:[12345]" has
        // 14 characters, so 5 are kept, "12345".
        if (udp.count(target.substr(8, target.size() - 9))) n++;
    }
    return ec ? -1 : n;
}

}  // namespace testsupport
