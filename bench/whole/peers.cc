/*
 * Starts and stops the processes of a benchmark run and reads their CPU time and memory from
 * /proc. The servers and the obfs4proxy client are launched through Child, waited on until they
 * print their port (and certificate), and parsed from that output; corvane-client is given a port
 * and polled instead. A failed start returns an error that carries the process's own output. Child
 * keeps its PID in a fixed table of atomics while it lives, and kill_registered_children walks
 * that table. Each owner declares its directory before its child, so the process stops before its
 * state directory is deleted.
 */
#include "peers.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net.h"

namespace wholebench {

using namespace std::chrono_literals;

namespace {

// Lock-free, so the signal handler may walk it.
constexpr size_t kMaxChildren = 64;
// Zero marks a free slot, so static zero initialisation leaves the whole table free.
std::array<std::atomic<int>, kMaxChildren> g_children{};

// Claims the first free slot by swapping 0 for the PID, so two threads cannot take the same one.
// With all 64 slots taken the PID goes unrecorded, and the child is left to its owner to stop.
void register_child(int pid) {
    for (auto& slot : g_children) {
        // Reset for each slot, because a failed exchange overwrites it with the PID it found
        // there.
        int empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

// Frees the first slot that holds this PID; a PID that is not in the table changes nothing.
void unregister_child(int pid) {
    for (auto& slot : g_children) {
        int p = pid;
        if (slot.compare_exchange_strong(p, 0)) return;
    }
}

// Gives an empty string when the file cannot be opened, which the /proc readers below turn into
// errors of their own.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Field of a "CMETHOD obfs4 socks5 127.0.0.1:PORT" or "SMETHOD obfs4
// 127.0.0.1:PORT ARGS:..." line: the port after the last colon of `addr`.
int port_of(const std::string& addr) {
    auto colon = addr.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
}

}  // namespace

// Does nothing but atomic loads and kill(), without locks or allocation, and leaves the slots as
// they are. The test for a positive PID matters: kill(0, ...) would signal the whole process group
// of the harness.
void kill_registered_children() {
    for (auto& slot : g_children) {
        int pid = slot.load();
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

base::Result<double> cpu_seconds(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces and parentheses; the fields after the
    // last ')' are fixed: state is field 3, utime 14, stime 15.
    auto close = stat.rfind(')');
    // Also the path for a process that is gone, since its stat file reads as an empty string.
    if (close == std::string::npos) return base::errorf("cannot read /proc/{}/stat", pid);
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after the last ')' starts with the state, so counting begins at 3. A line that ends
    // early makes the extraction fail, and the stream test after the loop reports it.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (!in) return base::errorf("short /proc/{}/stat", pid);
    // The kernel counts in clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

base::Result<uint64_t> rss_kib(int pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // strtoull skips the blanks after the six characters of the label and stops before the
        // unit, so "VmRSS:   5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return base::errorf("no VmRSS in /proc/{}/status", pid);
}

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env)
    : proc_(std::move(argv), std::move(env)) {
    // Registered only after proc_ is constructed, as there is no PID before that.
    register_child(proc_.pid());
}

Child::~Child() {
    // Stop comes before unregister, so the watchdog can still reach the process while it is being
    // stopped.
    proc_.stop();
    unregister_child(proc_.pid());
}

// Returns null for a command without words. Splitting knows no quotes, so an argument cannot
// contain a space.
std::unique_ptr<Child> attach_to(const std::string& command, int pid) {
    std::vector<std::string> argv;
    std::istringstream words(command);
    for (std::string w; words >> w;) {
        // Handles several placeholders in one word: with PID 812, "--pid={pid}" becomes
        // "--pid=812". The loop ends because digits cannot form a new placeholder.
        for (auto at = w.find("{pid}"); at != std::string::npos; at = w.find("{pid}"))
            w.replace(at, 5, std::to_string(pid));
        argv.push_back(w);
    }
    if (argv.empty()) return nullptr;
    auto c = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
    // Gives a profiler the moment it needs to attach before the load starts.
    std::this_thread::sleep_for(500ms);
    return c;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/corvane-bench-XXXXXX";
    // mkdtemp fills in the X characters in place. On failure path_ stays empty, which the start
    // functions check before they use it.
    if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

base::Result<std::unique_ptr<Obfs4Server>> Obfs4Server::start(int orport, int port, const std::string& state_json) {
    std::unique_ptr<Obfs4Server> s(new Obfs4Server);
    if (s->dir_.path().empty()) return base::Error::make("cannot make a state directory");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process starts and reads it.
    if (!state_json.empty()) std::ofstream(s->dir_.path() + "/obfs4_state.json") << state_json;
    s->child_ = std::make_unique<Child>(std::vector<std::string>{"obfs4proxy"},
                                        std::map<std::string, std::string>{
                                            {"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
                                            {"TOR_PT_STATE_LOCATION", s->dir_.path()},
                                            {"TOR_PT_SERVER_TRANSPORTS", "obfs4"},
                                            {"TOR_PT_SERVER_BINDADDR", "obfs4-127.0.0.1:" + std::to_string(port)},
                                            {"TOR_PT_ORPORT", "127.0.0.1:" + std::to_string(orport)},
                                            {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"},
                                        });
    // This line ends the list of transports. The port and certificate stand in an earlier line, so
    // all of the output so far is searched below.
    auto line = s->child_->proc().wait_line("SMETHODS DONE", 10s);
    std::istringstream out(s->child_->proc().stdout_text());
    std::string l;
    while (std::getline(out, l)) {
        std::istringstream words(l);
        std::string word, name, addr, args;
        if (!(words >> word >> name >> addr >> args) || word != "SMETHOD" || name != "obfs4") continue;
        s->port_ = port_of(addr);
        // In "ARGS:cert=ABC,iat-mode=0" the key is at 5 and the comma at 13, so 13 - 5 - 5 = 3
        // characters are taken. Without a comma the length is huge and substr stops at the end of
        // the word.
        auto at = args.find("cert=");
        if (at != std::string::npos) s->cert_ = args.substr(at + 5, args.find(',', at) - at - 5);
    }
    if (!line || s->port_ == 0 || s->cert_.size() != 70) {
        return base::errorf("obfs4proxy server did not start; it printed: {}",
                            s->child_->proc().stdout_text() + s->child_->proc().stderr_text());
    }
    return s;
}

// Read afresh from the directory at each call, so it also works when start was given no state and
// obfs4proxy made its own.
std::string Obfs4Server::state_json() const { return read_file(dir_.path() + "/obfs4_state.json"); }

base::Result<std::unique_ptr<CorvaneServer>> CorvaneServer::start(const std::string& binary, int target,
                                                                  const std::string& state_json) {
    std::unique_ptr<CorvaneServer> s(new CorvaneServer);
    if (s->dir_.path().empty()) return base::Error::make("cannot make a state directory");
    const std::string state = s->dir_.path() + "/obfs4_state.json";
    // Written before the launch, because the path is passed on the command line. The listen port
    // there is 0, so the real one has to come from the output.
    std::ofstream(state) << state_json;
    s->child_ = std::make_unique<Child>(std::vector<std::string>{binary, "-state", state, "-l", "127.0.0.1:0", "-t",
                                                                 "127.0.0.1:" + std::to_string(target)},
                                        std::map<std::string, std::string>{});
    // "client: -c CERT", then "Bridge obfs4 127.0.0.1:PORT FINGERPRINT ..."
    auto client = s->child_->proc().wait_line("client: -c ", 10s);
    auto line = s->child_->proc().wait_line("Bridge obfs4 ", 10s);
    if (client) {
        // In "client: -c CERT" the option is at index 8, so the certificate starts at 11. Line
        // endings are stripped next, since the length check below counts every character.
        s->cert_ = client->substr(client->find("-c ") + 3);
        while (!s->cert_.empty() && (s->cert_.back() == '\n' || s->cert_.back() == '\r')) s->cert_.pop_back();
    }
    if (line) {
        std::istringstream words(*line);
        std::string w1, w2, addr;
        words >> w1 >> w2 >> addr;
        s->port_ = port_of(addr);
    }
    if (!client || !line || s->port_ == 0 || s->cert_.size() != 70) {
        return base::errorf("corvane-server did not start; it printed: {}",
                            s->child_->proc().stdout_text() + s->child_->proc().stderr_text());
    }
    return s;
}

const char* client_name(ClientKind k) { return k == ClientKind::kCorvane ? "corvane" : "obfs4proxy"; }

base::Result<std::unique_ptr<Client>> Client::start(ClientKind kind, const std::string& corvane_binary,
                                                    const std::string& cert) {
    std::unique_ptr<Client> c(new Client);
    c->kind_ = kind;
    if (kind == ClientKind::kCorvane) {
        // The port was free when asked; something else may take it before
        // the client binds. Then the client ends at once (or another
        // listener answers), so the client must still run after the port
        // answers, else it is started again on another port.
        for (int attempt = 1;; attempt++) {
            // Each attempt asks for a new port. Assigning child_ then ends the client of the
            // attempt before, once its successor has been launched.
            c->socks_port_ = free_port();
            c->child_ = std::make_unique<Child>(std::vector<std::string>{corvane_binary, "-c", cert, "-i", "127.0.0.1",
                                                                         "-p", std::to_string(c->socks_port_)},
                                                std::map<std::string, std::string>{});
            bool up = wait_listening(c->socks_port_, 10s) && !c->child_->proc().wait_exit(100ms);
            if (up) return c;
            // Three attempts in all; the error shows the port and log of the last one.
            if (attempt == 3) {
                return base::errorf("corvane-client is not listening on 127.0.0.1:{}; it logged: {}", c->socks_port_,
                                    c->log_text());
            }
        }
    }
    // Checked only here because corvane-client gets its certificate as an argument and uses no
    // state directory. For the same reason its auth_ keeps the default value.
    if (c->dir_.path().empty()) return base::Error::make("cannot make a state directory");
    c->child_ = std::make_unique<Child>(std::vector<std::string>{"obfs4proxy"},
                                        std::map<std::string, std::string>{
                                            {"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
                                            {"TOR_PT_STATE_LOCATION", c->dir_.path()},
                                            {"TOR_PT_CLIENT_TRANSPORTS", "obfs4"},
                                            {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"},
                                        });
    auto line = c->child_->proc().wait_line("CMETHOD obfs4 socks5 ", 10s);
    if (line) {
        std::istringstream words(*line);
        std::string w1, w2, w3, addr;
        words >> w1 >> w2 >> w3 >> addr;
        c->socks_port_ = port_of(addr);
    }
    // Port 0 covers both a line that did not come in time and an address that did not parse.
    if (c->socks_port_ == 0) {
        return base::errorf("obfs4proxy client did not start; it printed: {}",
                            c->child_->proc().stdout_text() + c->log_text());
    }
    // obfs4proxy takes a bridge's arguments as the RFC 1929 username; a
    // password of one NUL byte says that the username holds all of them.
    c->auth_.userpass = std::make_pair("cert=" + cert + ";iat-mode=0", std::string(1, '\0'));
    return c;
}

std::string Client::log_text() { return child_->proc().stderr_text(); }

}  // namespace wholebench
