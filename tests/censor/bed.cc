/*
 * Builds two test setups from network namespaces, a firewall, bridge-side peers and the client
 * under test, and turns what they print into outage and loss figures. HopBed::start brings up the
 * bridge side, then the client, then an optional OpenVPN tunnel through it; SocksBed::start does
 * the like for the client's SOCKS port, with an echo server behind the bridge. Both return an
 * empty string on success and the reason on failure. LineWatch stamps the client's stderr lines
 * from a thread of its own, while Pinger turns ping's output into a log that is reduced to
 * Figures, the form record_row writes out.
 */
#include "censor/bed.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "peers/openvpn.h"
#include "support/loopback.h"

namespace censor {

// ---- the environment ----

std::string client_binary() {
    // An empty variable counts as unset, so the build's own binary is used then too.
    const char* bin = std::getenv("CORVANE_CLIENT_BIN");
    return bin && *bin ? bin : testsupport::build_path("corvane-client");
}

// Only the exact value "1" turns this on; "true" or "yes" leave it off.
bool run_all() {
    const char* v = std::getenv("CORVANE_CENSOR_ALL");
    return v && std::string(v) == "1";
}

// Unset and empty both come back as "", which record_row takes to mean that no table is wanted.
std::string table_path() {
    const char* v = std::getenv("CORVANE_CENSOR_TABLE");
    return v ? v : "";
}

// atoi yields 0 for text that is not a number, so unset, non-numeric, zero and negative values all
// end at 60, while "90" gives 90.
int long_run_seconds() {
    const char* v = std::getenv("CORVANE_CENSOR_LONG_SECONDS");
    int s = v ? std::atoi(v) : 0;
    return s > 0 ? s : 60;
}

// Returns the reason the beds cannot run here, or "" when both checks pass. Only the presence of
// the tun device is checked; whether nft works is left for start() to report.
std::string unavailable() {
    if (geteuid() != 0) return "network namespaces and nft need root";
    struct stat st {};
    if (stat("/dev/net/tun", &st) != 0) return "/dev/net/tun is not available";
    return "";
}

// ---- figures ----

void record_row(const std::string& mode, const std::string& carrier, const std::string& fault, const Figures& f) {
    // An untimed run shows "-", a recovered one reads like "2.40 s", and one still down at the end
    // reads like "> 12.5 s (no recovery)", where the number is only a lower bound.
    std::string outage = !f.timed      ? "-"
                         : f.recovered ? fmt::format("{:.2f} s", f.outage_s)
                                       : fmt::format("> {:.1f} s (no recovery)", f.outage_s);
    std::string lost = f.sent > 0 ? fmt::format("{} of {}", f.lost, f.sent) : std::to_string(f.lost);
    std::cout << "[ figures  ] " << mode << ", " << carrier << ", " << fault << ": outage " << outage << ", lost "
              << lost << (f.note.empty() ? "" : "; " + f.note) << " (" << client_binary() << ")\n";
    std::string path = table_path();
    if (path.empty()) return;
    // Append mode adds to the rows of earlier runs. No heading row is written here.
    std::ofstream out(path, std::ios::app);
    out << fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", mode, carrier, fault, outage, lost, f.note,
                       client_binary());
}

// ---- LineWatch ----

LineWatch::LineWatch(testsupport::Process& proc) : proc_(proc) {
    // A line's time is that of the poll that found it, so it trails the actual write by up to a
    // polling interval or a little more. The thread uses proc_ by reference, so the process must
    // outlive this object.
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            poll();
            std::this_thread::sleep_for(20ms);
        }
    });
}

// The join keeps the thread from touching members that are being destroyed. The loop sees stop_
// only after its current sleep, so this may block for about 20 ms.
LineWatch::~LineWatch() {
    stop_ = true;
    thread_.join();
}

// Resumes at consumed_, the offset just past the last newline taken, which relies on stderr_text()
// giving the output from its beginning each time. With "ab\ncd" one poll stores "ab" and sets
// consumed_ to 3; once the text is "ab\ncd\n", the next stores "cd" and moves it to 6. Lines found
// in the same poll share one time.
void LineWatch::poll() {
    std::string text = proc_.stderr_text();
    auto now = Clock::now();
    std::lock_guard lk(mu_);
    // Only whole lines: the rest of a line still being written comes with
    // the next poll.
    while (consumed_ < text.size()) {
        size_t end = text.find('\n', consumed_);
        if (end == std::string::npos) break;
        lines_.push_back({now, text.substr(consumed_, end - consumed_)});
        consumed_ = end + 1;
    }
}

// Hands out a copy, so callers can walk the lines while the thread goes on adding to the original.
std::vector<LineWatch::Line> LineWatch::lines() const {
    std::lock_guard lk(mu_);
    return lines_;
}

// The predicate gets the whole history on each try, so a line printed before the call counts too.
// It runs on a copy with the lock released, and before the deadline is checked, so even a zero
// limit gets one look.
bool LineWatch::wait_for(const std::function<bool(const std::vector<Line>&)>& pred,
                         std::chrono::milliseconds limit) const {
    auto until = Clock::now() + limit;
    for (;;) {
        if (pred(lines())) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Replays the client's log to tell which remotes still have a connection, newest first. If A was
// dialed first, a hop that dials B gives {B, A}, and the next cleanup line leaves {B}. A cleanup
// drops the oldest entry, whatever address the line names.
std::vector<std::string> live_streams(const std::vector<LineWatch::Line>& lines, const std::string& first) {
    std::vector<std::string> live;
    bool started = false;
    // The target and the success of its dial come on separate lines, so the address is kept
    // between them. If a dial fails, the next hop line simply overwrites it.
    std::string hopping_to;
    for (const auto& l : lines) {
        const std::string& t = l.text;
        if (!started) {
            // The first dial ends before the first pause is announced.
            if (t.find("Could not dial obfs4 remote") != std::string::npos) started = true;
            // A pause with no earlier dial failure means the first connection holds, so it goes on
            // the list. After a failure the list starts out empty and fills with the first hop
            // that succeeds.
            if (t.find("Sleeping ") != std::string::npos) {
                live.push_back(first);
                started = true;
            }
            continue;
        }
        // 11 is the length of "HOPPING to "; the rest of the line is taken as the address.
        if (size_t at = t.find("HOPPING to "); at != std::string::npos) hopping_to = t.substr(at + 11);
        else if (t.find("Dialed new remote") != std::string::npos) live.insert(live.begin(), hopping_to);
        else if (t.find("Cleaning up old connection to ") != std::string::npos && !live.empty()) live.pop_back();
    }
    return live;
}

// Reads the digits after the last colon. Without a colon, or with nothing numeric after it, the
// result is 0.
int port_of(const std::string& address) {
    size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}

// ---- Pinger ----

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// ping takes its interval in seconds, so 200 ms is passed as "0.200". No count is given, so it
// runs until it is stopped.
Pinger::Pinger(const std::string& netns, const std::string& target, std::chrono::milliseconds interval)
    : interval_(interval) {
    // -D stamps every reply with the wall clock, so each ping's send time is
    // the stamp less its round trip.
    proc_ = std::make_unique<testsupport::Process>(hope2e::in_netns(
        netns, {"ping", "-n", "-D", "-W", "1", "-i", fmt::format("{:.3f}", interval.count() / 1000.0), target}));
}

Pinger::~Pinger() {
    if (proc_) proc_->stop();
}

int Pinger::Log::received() const { return static_cast<int>(std::count(delivered.begin(), delivered.end(), true)); }

// A reply later than this was held in a queue along the way (a stalled
// stream write backs datagrams up in the client's receive buffer, to be
// sent seconds later): for the user that ping was lost.
constexpr double kLateReply = 1.0;

// Slot i of the log stands for icmp_seq i + 1. The transmitted count adds slots for pings lost
// after the last reply, which leave no trace in the reply lines; 0 means the count is not known
// and adds none.
Pinger::Log Pinger::parse(const std::string& out, int transmitted) const {
    Log log;
    log.interval_s = interval_.count() / 1000.0;
    // The groups are the wall clock stamp, the sequence number and the round trip in milliseconds.
    // The address part stops at the first colon, so this fits IPv4 replies.
    static const std::regex kReply(R"(\[(\d+\.\d+)\] \d+ bytes from [^:]+: icmp_seq=(\d+) ttl=\d+ time=([\d.]+) ms)");
    std::vector<std::optional<double>> sent;
    std::vector<bool> late;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, kReply)) continue;
        size_t seq = std::stoul(m[2]);
        // Slots are indexed by seq - 1, so 0 has no slot and would wrap the index.
        if (seq == 0) continue;
        // Growing to seq leaves gaps for pings not yet answered: if the first reply is number 3,
        // slots 0 and 1 stay empty and count as lost unless their replies turn up later in the
        // output.
        if (sent.size() < seq) {
            sent.resize(seq);
            late.resize(seq);
        }
        // A duplicate reply keeps the first one's time.
        if (sent[seq - 1]) continue;
        double rtt_s = std::stod(m[3]) / 1000.0;
        // A reply stamped 100.540 with a 40 ms round trip was sent at 100.500.
        sent[seq - 1] = std::stod(m[1]) - rtt_s;
        late[seq - 1] = rtt_s > kLateReply;
    }
    if (transmitted > static_cast<int>(sent.size())) {
        sent.resize(static_cast<size_t>(transmitted));
        late.resize(static_cast<size_t>(transmitted));
    }
    log.delivered.resize(sent.size());
    log.sent_at.resize(sent.size());
    // Lost pings get the time the nearest delivered one before them (or,
    // at the start, after them) gives at one interval a ping.
    std::optional<size_t> anchor;
    // Finding the first answered ping up front lets losses at the start be dated backwards. If
    // slot 2 was sent at 10.0 and the interval is 0.5 s, slots 0 and 1 get 9.0 and 9.5.
    for (size_t i = 0; i < sent.size(); i++)
        if (sent[i]) {
            anchor = i;
            break;
        }
    for (size_t i = 0; i < sent.size(); i++) {
        // A late reply counts as lost, yet its send time is known, so it still serves as an anchor
        // for its neighbours.
        log.delivered[i] = sent[i].has_value() && !late[i];
        if (sent[i]) {
            anchor = i;
            log.sent_at[i] = *sent[i];
        } else if (anchor) {
            // Both indexes are cast before subtracting, because i can lie below the anchor and an
            // unsigned difference would wrap.
            log.sent_at[i] = *sent[*anchor] + (static_cast<double>(i) - static_cast<double>(*anchor)) * log.interval_s;
        }
    }
    return log;
}

// ping is still running and has printed no summary, so pings after the last reply are left out for
// now; they may only be on their way.
Pinger::Log Pinger::snapshot() { return parse(proc_->stdout_text(), 0); }

// SIGINT makes ping print its summary before it exits, and that is where the transmitted count
// comes from. The output is therefore read only after the wait, and stop() is kept for a ping that
// has not gone within 5 s.
Pinger::Log Pinger::finish() {
    proc_->signal(SIGINT);
    auto status = proc_->wait_exit(5s);
    if (!status) proc_->stop();
    std::string out = proc_->stdout_text();
    int transmitted = 0;
    std::smatch m;
    static const std::regex kSummary(R"((\d+) packets transmitted)");
    if (std::regex_search(out, m, kSummary)) transmitted = std::stoi(m[1]);
    return parse(out, transmitted);
}

// Measures the first run of losses from the given time on, from the send time of its first lost
// ping to that of the next delivered one. With pings every 0.5 s, losses at 10.5 and 11.0 and a
// delivery at 11.5 make 1.0 s. Later losses add to the lost count but not to the outage.
Figures Pinger::Log::outage_after(double from) const {
    Figures f;
    // The size of the log stands for "no loss found yet", as no ping has that index.
    size_t first_lost = delivered.size();
    for (size_t i = 0; i < delivered.size(); i++) {
        // One interval of slack takes in the ping sent just before the given time, which may still
        // have been under way at that moment.
        if (sent_at[i] < from - interval_s) continue;
        f.sent++;
        if (!delivered[i]) f.lost++;
        if (!delivered[i] && first_lost == delivered.size()) first_lost = i;
    }
    if (first_lost == delivered.size()) return f;
    size_t back = first_lost;
    while (back < delivered.size() && !delivered[back]) back++;
    if (back == delivered.size()) {
        f.recovered = false;
        // No delivery ends this run, so it is taken to last one interval past the last ping:
        // losses at 10.0 and 10.5 with a 0.5 s interval give 1.0 s.
        f.outage_s = sent_at.back() - sent_at[first_lost] + interval_s;
    } else {
        f.outage_s = sent_at[back] - sent_at[first_lost];
    }
    return f;
}

// Reports the longest run of losses in the log rather than the first: gaps of 1.0 s and 3.0 s give
// 3.0 s. recovered turns false only if the log ends inside a gap, even when an earlier gap was the
// longest.
Figures Pinger::Log::whole_run() const {
    Figures f;
    f.sent = sent();
    f.lost = sent() - received();
    for (size_t i = 0; i < delivered.size();) {
        if (delivered[i]) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < delivered.size() && !delivered[j]) j++;
        double len = j < delivered.size() ? sent_at[j] - sent_at[i] : sent_at.back() - sent_at[i] + interval_s;
        f.outage_s = std::max(f.outage_s, len);
        if (j == delivered.size()) f.recovered = false;
        i = j;
    }
    return f;
}

// ---- HopBed ----

HopBed::HopBed(HopOptions opts)
    : opts_(std::move(opts)), firewall_(ns_.server(), testsupport::NetnsPair::kServerLink) {}

HopBed::~HopBed() {
    // The watcher reads the client's output, so it goes first.
    watch_.reset();
}

// ports_ is filled by start(), so this is of use only after that; an index out of range throws
// from at().
std::string HopBed::endpoint(size_t i) const {
    return fmt::format("{}:{}", testsupport::NetnsPair::kServerAddr, ports_.at(i));
}

// The order matters: the namespaces must exist before the firewall rules and processes that go
// into them, the fleet needs the unframer's address, and the client comes after its peers because
// it starts dialing at once.
std::string HopBed::start() {
    if (std::string why = ns_.make(); !why.empty()) return "cannot make network namespaces: " + why;
    if (std::string why = firewall_.setup(); !why.empty()) return "nft in the bridge namespace: " + why;
    if (dir_.path().empty()) return "cannot make a temporary directory";

    // Nothing else listens in a namespace of our own, so the first seed
    // whose ports are distinct serves.
    int64_t seed = 7;
    for (;; seed++) {
        ports_ = hope2e::seeded_ports(seed, static_cast<uint64_t>(opts_.endpoints));
        // A set drops duplicates, so equal sizes mean distinct ports; three ports with one
        // repeated leave a set of two, and the next seed is tried. The seed that passes is given
        // to the client as -ps, along with the same port count.
        if (std::set<int>(ports_.begin(), ports_.end()).size() == ports_.size()) break;
    }
    // Refusals are in place before the client runs, so its very first dial can already meet them.
    for (size_t i : opts_.refused_at_start)
        if (std::string why = firewall_.refuse(ports_.at(i)); !why.empty()) return why;

    hope2e::Identity id = hope2e::make_identity();
    if (!id.error.empty()) return id.error;

    std::string key = dir_.path() + "/static.key";
    std::string out;
    const std::string server_ns = ns_.server(), client_ns = ns_.client();
    if (opts_.openvpn) {
        if (testsupport::run_command({"openvpn", "--genkey", "secret", key}, &out) != 0)
            return "openvpn --genkey: " + out;
        vpn_server_ = std::make_unique<testsupport::Process>(hope2e::in_netns(
            server_ns,
            testpeers::openvpn_argv(
                key, 0, {"--local", "127.0.0.1", "--lport", "1194", "--ifconfig", kTunnelPeer, "10.8.0.2"})));
        // Without a remote of its own the server completes its start only
        // once its peer has spoken; bound is ready enough.
        if (!vpn_server_->wait_line("link local (bound)", 20s)) return "OpenVPN server: " + vpn_server_->stdout_text();
    }
    // Without OpenVPN nothing answers behind the unframer; the rows that
    // run so never get that far.
    unframer_ = std::make_unique<hope2e::Unframer>("127.0.0.1", 1194, true, server_ns);
    if (!unframer_->ok()) return "unframer: " + unframer_->error();
    if (!opts_.kcp) {
        fleet_ = std::make_unique<hope2e::Obfs4Fleet>(id, testsupport::NetnsPair::kServerAddr, ports_,
                                                      unframer_->address(), server_ns);
        if (!fleet_->ok()) return fleet_->error();
    } else {
        // Over KCP the kcp-go peers hold the seeded ports (on UDP), each in
        // front of an obfs4proxy of its own.
        fleet_ = std::make_unique<hope2e::Obfs4Fleet>(id, "127.0.0.1", std::vector<int>(ports_.size(), 0),
                                                      unframer_->address(), server_ns);
        if (!fleet_->ok()) return fleet_->error();
        // A failing pipe() throws, and the catch turns that into the string by which start()
        // reports its other failures.
        try {
            // The proxies were given port 0, which lets the system pick a free one, so each peer
            // must ask its proxy for the address it really got.
            for (size_t i = 0; i < ports_.size(); i++)
                kcp_peers_.push_back(peers::KcpPeer::pipe(fleet_->at(i).address(), endpoint(i), server_ns));
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::vector<std::string> argv = {client_binary(),
                                     "-h",
                                     "-r",
                                     testsupport::NetnsPair::kServerAddr,
                                     "-c",
                                     id.cert,
                                     "-pc",
                                     std::to_string(opts_.endpoints),
                                     "-ps",
                                     std::to_string(seed),
                                     "-m",
                                     std::to_string(opts_.min_hop),
                                     "-j",
                                     std::to_string(opts_.jitter),
                                     "-p",
                                     std::to_string(kLocalPort)};
    // Position 2 is right behind "-h", so the binary stays first and no option is parted from its
    // value.
    if (opts_.kcp) argv.insert(argv.begin() + 2, "-kcp");
    client_ = std::make_unique<testsupport::Process>(hope2e::in_netns(client_ns, argv));
    watch_ = std::make_unique<LineWatch>(*client_);
    // Settled into its schedule: a first pause, or a retry after a failed start.
    bool settled = watch_->wait_for(
        [](const std::vector<LineWatch::Line>& lines) {
            return std::any_of(lines.begin(), lines.end(), [](const LineWatch::Line& l) {
                return l.text.find("Sleeping ") != std::string::npos ||
                       l.text.find("Hopping again in ") != std::string::npos;
            });
        },
        30s);
    if (!settled) return "corvane-client did not start: " + client_->stderr_text();
    // Without OpenVPN there is no tunnel to ping through, so a settled client is all that can be
    // waited for.
    if (!opts_.openvpn) return "";

    // This end talks to the client's local port inside the client namespace. Its --ifconfig pair
    // mirrors the server's, as each side names its own address first and the other's second.
    vpn_client_ = std::make_unique<testsupport::Process>(
        hope2e::in_netns(client_ns, testpeers::openvpn_argv(key, 1,
                                                            {"--remote", "127.0.0.1", std::to_string(kLocalPort),
                                                             "--nobind", "--ifconfig", "10.8.0.2", kTunnelPeer})));
    if (!vpn_client_->wait_line("link local", 20s)) return "OpenVPN client: " + vpn_client_->stdout_text();
    // Each try waits up to a second for its reply, so the tunnel gets about 30 s to come up. ping
    // exits with 0 once a reply is back, which shows that both directions work.
    for (int i = 0; i < 30; i++)
        if (testsupport::run_command(hope2e::in_netns(client_ns, {"ping", "-c", "1", "-W", "1", kTunnelPeer}), &out) ==
            0)
            return "";
    return "no ping came back through the tunnel: " + out + "\n" + diagnostics();
}

// Parts that start() never reached are still null and are skipped, so this can be called after a
// failure at any step.
std::string HopBed::diagnostics() {
    std::string out;
    if (client_) out += "corvane-client:\n" + client_->stderr_text();
    if (vpn_client_) out += "OpenVPN client:\n" + vpn_client_->stdout_text();
    if (vpn_server_) out += "OpenVPN server:\n" + vpn_server_->stdout_text();
    out += "firewall:\n" + firewall_.rules();
    return out;
}

// ---- SocksClient ----

namespace {

// poll also reports hang-ups and errors unasked, so true may mean that the next recv will return 0
// or fail. A timeout and a failed poll both give false.
bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

// A socket stays in the namespace where it was created, so only creating and connecting it has to
// happen inside; send and recv work from outside afterwards. On failure fd_ is -1, which the other
// methods check for.
SocksClient::SocksClient(const std::string& netns, uint16_t port) {
    int fd = -1;
    testsupport::run_in_netns(netns, [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in a = testsupport::loopback_addr(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    });
    fd_ = fd;
}

SocksClient::~SocksClient() {
    if (fd_ >= 0) close(fd_);
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process. A short write counts as failure and is not continued.
bool SocksClient::send(const std::vector<uint8_t>& b) {
    return fd_ >= 0 && ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Returns at most n bytes, and fewer on timeout, close or error, so callers must check what they
// got.
std::vector<uint8_t> SocksClient::recv(size_t n, std::chrono::milliseconds limit) {
    std::vector<uint8_t> out;
    auto until = Clock::now() + limit;
    while (fd_ >= 0 && out.size() < n) {
        // The limit covers the whole read, not each piece: with 500 ms allowed and a first piece
        // after 200 ms, the next wait is at most 300 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || !wait_fd(fd_, POLLIN, left)) break;
        uint8_t buf[512];
        // Asking for no more than is still missing leaves the bytes of a following message in the
        // socket for the next call.
        ssize_t r = ::recv(fd_, buf, std::min(n - out.size(), sizeof buf), 0);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Does a SOCKS5 handshake that offers only "no authentication", then asks for a CONNECT. The host
// must be an IPv4 literal, as names are not looked up. If a step before the reply fails, the bytes
// stay empty. The limit applies to each of the two reads by itself.
SocksClient::Reply SocksClient::connect_to(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
    Reply r;
    auto start = Clock::now();
    if (!send({5, 1, 0}) || recv(2, limit) != std::vector<uint8_t>{5, 0}) return r;
    in_addr a{};
    inet_pton(AF_INET, host.c_str(), &a);
    const auto* ip = reinterpret_cast<const uint8_t*>(&a.s_addr);
    // The clock is restarted so that seconds covers the connect request alone and not the
    // greeting.
    start = Clock::now();
    // The address bytes are already in network order, and the port goes high byte first: 8080 is
    // 0x1F90 and is sent as 0x1F, 0x90.
    if (!send({5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3], static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}))
        return r;
    // A reply carrying an IPv4 address is 10 bytes long: 4 of header, 4 of address and 2 of port.
    r.bytes = recv(10, limit);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// ---- SocksBed ----

SocksBed::SocksBed(SocksOptions opts) : opts_(opts), firewall_(ns_.server(), testsupport::NetnsPair::kServerLink) {}

SocksBed::~SocksBed() = default;

std::string SocksBed::start() {
    if (std::string why = ns_.make(); !why.empty()) return "cannot make network namespaces: " + why;
    if (std::string why = firewall_.setup(); !why.empty()) return "nft in the bridge namespace: " + why;
    hope2e::Identity id = hope2e::make_identity();
    if (!id.error.empty()) return id.error;
    // The echo's listener is made inside the bridge namespace, where the
    // bridge hands it each connection's plain bytes.
    testsupport::run_in_netns(ns_.server(), [&] { echo_ = std::make_unique<testsupport::TcpEcho>(); });
    // echo_ is set only inside the callback, so a null pointer here means that the callback did
    // not run.
    if (!echo_) return "cannot enter the bridge namespace";
    bridge_ = std::make_unique<hope2e::Obfs4Proxy>(
        id, fmt::format("{}:{}", testsupport::NetnsPair::kServerAddr, kBridgePort), echo_->address(), ns_.server());
    if (!bridge_->ok()) return bridge_->error();

    std::vector<std::string> argv = {client_binary(),           "-c", id.cert, "-i", "127.0.0.1", "-p",
                                     std::to_string(kSocksPort)};
    // prlimit sets the limits and then runs the client in its place, so the lowered soft limit
    // touches neither the test process nor the bridge. The hard limit is passed on as it stands
    // here.
    if (opts_.soft_nofile > 0) {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        std::vector<std::string> prlimit = {"prlimit", fmt::format("--nofile={}:{}", opts_.soft_nofile, lim.rlim_max)};
        argv.insert(argv.begin(), prlimit.begin(), prlimit.end());
    }
    client_ = std::make_unique<testsupport::Process>(hope2e::in_netns(ns_.client(), argv));
    if (!client_->wait_line("Starting socks5 proxy", 20s, true))
        return "corvane-client did not start: " + diagnostics();
    // The start-up line alone does not prove that the port accepts, so connections are tried for
    // about 5 s. Each trial connection is closed again at once.
    for (int i = 0; i < 100; i++) {
        if (dial()->connected()) return "";
        std::this_thread::sleep_for(50ms);
    }
    return "the SOCKS port never took a connection: " + diagnostics();
}

// Success takes a complete CONNECT reply with code 0 and one byte echoed back, which shows that
// data really crosses the bridge and returns. The time is that of the CONNECT alone; it is also
// given when a later check fails, and is 0 if the SOCKS port took no connection.
std::pair<bool, double> SocksBed::served(std::chrono::milliseconds limit) const {
    auto c = dial();
    if (!c->connected()) return {false, 0};
    auto reply = c->connect_to(testsupport::NetnsPair::kServerAddr, kBridgePort, limit);
    if (reply.code() != 0 || reply.bytes.size() != 10) return {false, reply.seconds};
    if (!c->send({0x42}) || c->recv(1, limit) != std::vector<uint8_t>{0x42}) return {false, reply.seconds};
    return {true, reply.seconds};
}

// start() calls this on its own failures, so whatever has not been created yet is skipped.
std::string SocksBed::diagnostics() {
    std::string out;
    if (client_) out += "corvane-client:\n" + client_->stderr_text();
    if (bridge_) out += "obfs4proxy:\n" + bridge_->log_text();
    out += "firewall:\n" + firewall_.rules();
    return out;
}

}  // namespace censor
