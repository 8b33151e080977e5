/*
 * Starts the servers, sockets and client that an end-to-end hopping test needs, and measures the
 * traffic between them. A test usually makes one identity, picks a seed whose ports are free,
 * starts a fleet of obfs4proxy servers on those ports in front of an unframer or a scripted
 * service, and then runs the client on its own thread. Datagrams sent to the client's bound UDP
 * address travel through that chain and back, where run_traffic compares them with what it sent.
 * Setup failures are mostly kept as error text or a false ok() for the test to check, and
 * destructors stop what was started.
 */
#include "hop_e2e/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "hop/ports.h"
#include "hop/seeded_generator.h"
#include "peers/obfs4_server.h"
#include "support/loopback.h"

namespace hope2e {

// ---- CaptureLog ----

void CaptureLog::log(const std::string& state, const std::string& message) {
    {
        std::lock_guard lk(mu_);
        events_.push_back({false, state, message});
    }
    // Notifying after the lock is released spares a woken waiter from blocking on the mutex at
    // once.
    cv_.notify_all();
}

// Error events have no state; dump() prints a dash in its place.
void CaptureLog::error(const std::string& message) {
    {
        std::lock_guard lk(mu_);
        events_.push_back({true, "", message});
    }
    cv_.notify_all();
}

std::vector<Event> CaptureLog::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

std::vector<Event> CaptureLog::matching(const std::string& needle) const {
    std::vector<Event> out;
    std::lock_guard lk(mu_);
    for (const auto& e : events_)
        if (e.message.find(needle) != std::string::npos) out.push_back(e);
    return out;
}

// Counts from the first event on each wakeup, so messages logged before the call count too and
// cannot be missed. The result is false if fewer than n matched when the limit ran out.
bool CaptureLog::wait_for(const std::string& needle, int n, Millis limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
        int seen = 0;
        for (const auto& e : events_)
            if (e.message.find(needle) != std::string::npos) seen++;
        return seen >= n;
    });
}

std::string CaptureLog::dump() const {
    std::string out;
    std::lock_guard lk(mu_);
    for (const auto& e : events_)
        out += fmt::format("  {} {}: {}\n", e.error ? "ERROR" : "log", e.error ? "-" : e.state, e.message);
    return out;
}

// ---- obfs4proxy ----

namespace {

std::string make_state_dir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/corvane-hop-obfs4-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    return tmpl;
}

// A file that cannot be opened reads as an empty string; make_identity relies on this to notice a
// missing state file.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts obfs4proxy as a managed server and reads back its method line.
std::unique_ptr<testsupport::Process> start_obfs4proxy(const std::string& state_dir, const std::string& bind,
                                                       const std::string& orport, const std::string& netns,
                                                       std::string& address, std::string& cert, std::string& error) {
    std::map<std::string, std::string> env = {
        {"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
        {"TOR_PT_STATE_LOCATION", state_dir},
        {"TOR_PT_SERVER_TRANSPORTS", "obfs4"},
        {"TOR_PT_SERVER_BINDADDR", "obfs4-" + bind},
        {"TOR_PT_ORPORT", orport},
        // Should this test process die, the server goes with it.
        {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"},
    };
    auto proc = std::make_unique<testsupport::Process>(
        in_netns(netns, {"obfs4proxy", "-enableLogging", "-logLevel", "INFO"}), env);
    // Method lines come before this closing line, so once it is seen they can be read from the
    // collected output. On a timeout the process is still returned, which leaves the caller able
    // to stop it.
    if (!proc->wait_line("SMETHODS DONE", 15s)) {
        error = "obfs4proxy on " + bind + " did not finish starting; stdout: " + proc->stdout_text() +
                " stderr: " + proc->stderr_text();
        return proc;
    }
    std::istringstream lines(proc->stdout_text());
    std::string line;
    int iat = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("SMETHOD-ERROR", 0) == 0) error = "obfs4proxy on " + bind + ": " + line;
        if (line.rfind("SMETHOD obfs4 ", 0) == 0 && !testpeers::parse_smethod(line, address, cert, iat))
            error = "unexpected method line: " + line;
    }
    // An address that is still empty here means no method line was parsed, even though startup was
    // reported as done.
    if (error.empty() && address.empty()) error = "obfs4proxy on " + bind + " printed no method line";
    return proc;
}

}  // namespace

std::vector<std::string> in_netns(const std::string& ns, std::vector<std::string> argv) {
    if (ns.empty()) return argv;
    std::vector<std::string> out = {"ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

Identity make_identity() {
    Identity id;
    std::string dir = make_state_dir();
    if (dir.empty()) {
        id.error = "cannot make a state directory";
        return id;
    }
    std::string address;
    {
        // The forwarding address is never used: nothing connects.
        auto proc = start_obfs4proxy(dir, "127.0.0.1:0", "127.0.0.1:9", "", address, id.cert, id.error);
        // Stopped before the directory is read and removed, so the server is no longer using those
        // files.
        proc->stop();
    }
    if (id.error.empty()) {
        id.state_json = read_file(dir + "/obfs4_state.json");
        if (id.state_json.empty()) id.error = "obfs4proxy wrote no obfs4_state.json";
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return id;
}

Obfs4Proxy::Obfs4Proxy(const Identity& id, const std::string& bind, const std::string& orport,
                       const std::string& netns) {
    state_dir_ = make_state_dir();
    if (state_dir_.empty()) {
        error_ = "cannot make a state directory";
        return;
    }
    // The temporary stream is flushed and closed at the end of this statement, so the whole state
    // is on disk before obfs4proxy starts and looks for it.
    std::ofstream(state_dir_ + "/obfs4_state.json") << id.state_json;
    proc_ = start_obfs4proxy(state_dir_, bind, orport, netns, address_, cert_, error_);
    // A different certificate means the server did not take up the given state, and a client
    // holding the shared certificate could not use it.
    if (error_.empty() && cert_ != id.cert)
        error_ = fmt::format("obfs4proxy on {} prints certificate {}, not the shared identity's {}", bind, cert_,
                             id.cert);
}

Obfs4Proxy::~Obfs4Proxy() {
    // The process goes first, then its directory. There is no process when the state directory
    // could not be made.
    if (proc_) proc_->stop();
    std::error_code ec;
    if (!state_dir_.empty()) std::filesystem::remove_all(state_dir_, ec);
}

std::string Obfs4Proxy::log_text() const { return read_file(state_dir_ + "/obfs4proxy.log"); }

Obfs4Fleet::Obfs4Fleet(const Identity& id, const std::string& host, const std::vector<int>& ports,
                       const std::string& orport, const std::string& netns) {
    // Stops at the first server that fails. Those started before it stay in servers_ and run until
    // the fleet is destroyed.
    for (int port : ports) {
        std::string bind = host + ":" + std::to_string(port);
        servers_.push_back(std::make_unique<Obfs4Proxy>(id, bind, orport, netns));
        if (!servers_.back()->ok()) {
            error_ = servers_.back()->error();
            return;
        }
    }
}

std::vector<std::string> Obfs4Fleet::addresses() const {
    std::vector<std::string> out;
    for (const auto& s : servers_) out.push_back(s->address());
    return out;
}

// ---- seeded ports ----

std::vector<int> seeded_ports(int64_t seed, uint64_t count) {
    // Must stay the same arithmetic the client uses, or the servers would listen on ports it never
    // dials. Repeated ports are kept; free_seed skips seeds that have them.
    hop::SeededGenerator g;
    g.seed(seed);
    std::vector<int> out;
    for (uint64_t i = 0; i < count; i++)
        out.push_back(static_cast<int>(hop::kMinHopPort + g.below(hop::kPortHopRange)));
    return out;
}

namespace {

// A socket bound to 127.0.0.1:port, or -1 when the port is taken. A TCP
// port in TIME_WAIT counts as free, as it is for a listener that sets
// SO_REUSEADDR the way obfs4proxy's does.
int bind_port(int port, bool udp) {
    int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Left off for UDP, where Linux would let two sockets that both set it share a port, and a
    // taken port could then look free.
    if (!udp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = testsupport::loopback_addr(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

}  // namespace

// The answer holds only for the moment of the call: the probing socket is closed again, and
// another process may take the port afterwards.
bool port_free(int port, bool udp) {
    int fd = bind_port(port, udp);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Tries at most 10000 seeds and returns -1 if none fits, so callers must check the result before
// using it as a seed.
int64_t free_seed(uint64_t count, bool udp, int64_t start) {
    for (int64_t seed = start; seed < start + 10000; seed++) {
        auto ports = seeded_ports(seed, count);
        std::set<int> distinct(ports.begin(), ports.end());
        // A repeated port would need two servers on one address, and the second could not bind.
        if (distinct.size() != ports.size()) continue;
        bool all = true;
        for (int p : ports) all = all && port_free(p, udp);
        if (all) return seed;
    }
    return -1;
}

// Process 100 starts at 10700 and process 101 at 10797, so neighbouring processes search from
// seeds 97 apart.
int64_t seed_start() { return 1000 + static_cast<int64_t>(getpid()) * 97; }

PortHold::PortHold(int port) : fd_(bind_port(port, false)) {}

void PortHold::release() {
    // Resetting fd_ makes a second call harmless. Without it the destructor would close the number
    // again, which by then may belong to another file.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// ---- sockets ----

namespace {

int udp_socket_on_loopback(int& port) {
    uint16_t bound = 0;
    int fd = testsupport::bind_loopback(SOCK_DGRAM, bound, 4 << 20);
    port = bound;
    return fd;
}

// Takes IPv4 endpoints only; to_v4() throws for an IPv6 address. Asio gives address and port in
// host byte order, hence the conversions.
sockaddr_in to_sockaddr(const asio::ip::udp::endpoint& ep) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
    a.sin_port = htons(ep.port());
    return a;
}

// A timeout and a failed or interrupted poll both come back as false, so callers in a loop simply
// ask again.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

}  // namespace

// ---- Unframer ----

Unframer::Unframer(const std::string& udp_host, int udp_port, bool shared, const std::string& netns)
    : proc_([&] {
          std::vector<std::string> argv = {testsupport::build_path("tests/peers/unframer/unframer"), "0", udp_host,
                                           std::to_string(udp_port)};
          if (shared) argv.push_back("shared");
          return in_netns(netns, argv);
      }()) {
    auto line = proc_.wait_line("LISTENING ", 10s);
    // Skips the ten characters of "LISTENING " and reads the number after them, so "LISTENING
    // 4242" gives 4242. If no line came in time, port_ stays 0 and ok() is false.
    if (line) port_ = std::atoi(line->c_str() + line->find("LISTENING ") + 10);
}

// ---- ScriptedSide ----

ScriptedSide::ScriptedSide(Script script) : script_(std::move(script)) {
    uint16_t bound = 0;
    listen_fd_ = testsupport::listen_loopback(bound, 64);
    port_ = bound;
    // Started last, since the thread uses listen_fd_ as soon as it runs.
    acceptor_ = std::thread([this] {
        while (!stop_.load()) {
            // The short wait lets the loop notice stop_ within about 100 ms even when nobody
            // connects; a plain accept could block the destructor for good.
            if (!readable(listen_fd_, 100)) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_++;
            std::lock_guard lk(mu_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] { script_(fd); });
        }
    });
}

// The order matters. Joining the acceptor first means fds_ and threads_ no longer grow. Shutting
// the sockets down then wakes scripts blocked in a read, and joining lets them finish. Descriptors
// are closed last, because a number closed earlier could be reused while a script still holds it.
// A script that ignores a failed read would keep this waiting.
ScriptedSide::~ScriptedSide() {
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard lk(mu_);
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_fd_);
}

// Loops because a stream may deliver fewer bytes than asked for. End of stream and errors both
// give false, and p may then be partly filled.
bool read_exact(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        ssize_t w = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

std::optional<Bytes> read_frame(int fd) {
    uint8_t len[2];
    if (!read_exact(fd, len, 2)) return std::nullopt;
    // The low byte comes first: 0x2c, 0x01 means 44 + 256 = 300 bytes. A zero length is a valid
    // empty datagram, which callers can tell from the nullopt of a connection that ended.
    Bytes d(size_t{len[0]} | (size_t{len[1]} << 8));
    if (!d.empty() && !read_exact(fd, d.data(), d.size())) return std::nullopt;
    return d;
}

// The inverse of read_frame. The length must fit two bytes, so a datagram may be at most 65535
// bytes long.
Bytes frame(const Bytes& datagram) {
    Bytes out(datagram.size() + 2);
    out[0] = static_cast<uint8_t>(datagram.size() & 0xff);
    out[1] = static_cast<uint8_t>(datagram.size() >> 8);
    std::copy(datagram.begin(), datagram.end(), out.begin() + 2);
    return out;
}

void echo_frames(int fd) {
    while (auto d = read_frame(fd))
        if (!write_all(fd, frame(*d))) return;
}

// ---- UdpPeer ----

UdpPeer::UdpPeer() {
    int port = 0;
    fd_ = udp_socket_on_loopback(port);
    port_ = port;
}

UdpPeer::~UdpPeer() { close(fd_); }

void UdpPeer::send(const asio::ip::udp::endpoint& to, const Bytes& b) {
    sockaddr_in a = to_sockaddr(to);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<Bytes> UdpPeer::recv(Millis limit) {
    if (!readable(fd_, static_cast<int>(limit.count()))) return std::nullopt;
    // Larger than any UDP payload, so a datagram is never cut short here. An empty datagram
    // returns an empty buffer, not nullopt.
    Bytes buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// Takes the first datagram that arrives as the reply, without comparing it to b. Resending can
// leave further replies queued for a later recv. The limit is checked only before a send, so with
// 1000 ms and a 300 ms interval the last wait may end near 1200 ms.
std::optional<Bytes> UdpPeer::ask(const asio::ip::udp::endpoint& to, const Bytes& b, Millis limit, Millis every) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        send(to, b);
        if (auto r = recv(every)) return r;
    }
    return std::nullopt;
}

// Builds the IPv4 and UDP headers itself, because an IPPROTO_RAW socket takes the source address
// from the packet. The IP checksum stays zero here, as Linux fills it in. A 100-byte payload makes
// a UDP length of 108 and a packet of 128 bytes.
bool send_spoofed(const std::string& src_ip, int src_port, const asio::ip::udp::endpoint& to, const Bytes& payload) {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    Bytes pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(pkt.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
    ip->saddr = inet_addr(src_ip.c_str());
    ip->daddr = htonl(to.address().to_v4().to_uint());
    auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
    udp->source = htons(static_cast<uint16_t>(src_port));
    udp->dest = htons(to.port());
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;  // no checksum: allowed for UDP over IPv4
    std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in a = to_sockaddr(to);
    bool ok = sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
              static_cast<ssize_t>(pkt.size());
    close(fd);
    return ok;
}

// ---- traffic ----

namespace {

// Datagram `seq`: its number in the first four bytes, then bytes that
// depend on number and position, so a datagram swapped, cut or shifted
// anywhere along the way does not compare equal.
Bytes numbered(uint32_t seq, size_t size) {
    Bytes b(size);
    // The i >> 8 term keeps the pattern from repeating every 256 bytes, so a shift by that much
    // still shows. For seq 2, byte 4 is 62 + 28 = 90. The next loop then overwrites the first four
    // bytes with the number.
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(seq * 31 + i * 7 + (i >> 8));
    for (size_t i = 0; i < 4 && i < size; i++) b[i] = static_cast<uint8_t>(seq >> (8 * i));
    return b;
}

}  // namespace

std::string TrafficReport::summary() const {
    return fmt::format(
        "sent {}, echoed intact {}, corrupt {}, duplicates {}, big one back {}; echo delay p50 {:.1f} ms, "
        "p99 {:.1f} ms, max {:.1f} ms{}{}",
        sent, echoed, corrupt, duplicates, big_echoed, delay_p50_ms, delay_p99_ms, delay_max_ms,
        lost.empty() ? "" : "; lost ", lost);
}

TrafficReport run_traffic(const asio::ip::udp::endpoint& to, std::chrono::seconds duration, Millis gap, size_t big,
                          size_t max_size) {
    TrafficReport rep;
    int port = 0;
    int fd = udp_socket_on_loopback(port);
    // Guards the report's counters and the four vectors below while both threads run. The vectors
    // are indexed by datagram number and grow together, apart from delays_ms, which gets one entry
    // per first intact echo.
    std::mutex mu;
    std::vector<size_t> sizes;  // by number
    std::vector<int> seen;
    std::vector<std::chrono::steady_clock::time_point> sent_at;
    std::vector<double> delays_ms;
    std::atomic<bool> done{false};

    std::thread receiver([&] {
        Bytes buf(65536);
        while (!done.load()) {
            if (!readable(fd, 50)) continue;
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 4) {
                std::lock_guard lk(mu);
                rep.corrupt++;
                continue;
            }
            uint32_t seq = uint32_t{buf[0]} | (uint32_t{buf[1]} << 8) | (uint32_t{buf[2]} << 16) |
                           (uint32_t{buf[3]} << 24);
            std::lock_guard lk(mu);
            // The number comes off the wire, so it is checked against the table before it is used
            // as an index. Length is compared before content, which keeps the comparison within
            // both buffers.
            if (seq >= sizes.size() || static_cast<size_t>(n) != sizes[seq] ||
                !std::equal(buf.begin(), buf.begin() + n, numbered(seq, sizes[seq]).begin())) {
                rep.corrupt++;
                continue;
            }
            // The old value is tested: the first echo finds 0 and goes on, later ones find 1 or
            // more. Duplicates therefore add no delay sample.
            if (seen[seq]++ > 0) {
                rep.duplicates++;
                continue;
            }
            rep.echoed++;
            delays_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent_at[seq]).count());
            if (big && sizes[seq] == big) rep.big_echoed = true;
        }
    });

    auto start = std::chrono::steady_clock::now();
    auto end = start + duration;
    uint32_t seq = 0;
    sockaddr_in a = to_sockaddr(to);
    // max_size must be above 3, as the size is taken modulo max_size - 3. With 1400, datagram 3
    // has 4 + 1191 = 1195 bytes, and datagram 4 wraps round to 195.
    while (std::chrono::steady_clock::now() < end) {
        // Sizes from 4 to max_size in a spread that visits short and long
        // ones alike; the big one goes out a few seconds in, after hopping
        // has begun.
        size_t size = 4 + (static_cast<size_t>(seq) * 397) % (max_size - 3);
        // A run that ends before datagram 300 never sends the big one, and big_echoed then stays
        // false.
        if (big && seq == 300) size = big;
        Bytes d = numbered(seq, size);
        {
            // Recorded before the send, since a quick echo could otherwise reach the receiver
            // before its entry exists and be counted as corrupt.
            std::lock_guard lk(mu);
            sizes.push_back(size);
            seen.push_back(0);
            sent_at.push_back(std::chrono::steady_clock::now());
        }
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        seq++;
        // Each send is timed from the start and not from the one before, so delays do not add up;
        // after a stall the loop catches up without pausing.
        std::this_thread::sleep_until(start + gap * seq);
    }
    // Late echoes still count.
    std::this_thread::sleep_for(2s);
    done = true;
    // After the join this thread alone uses the report and vectors, so the code below needs no
    // lock, and the socket can be closed without the receiver still polling it.
    receiver.join();
    close(fd);
    rep.sent = static_cast<int>(seq);
    if (!delays_ms.empty()) {
        std::sort(delays_ms.begin(), delays_ms.end());
        // Picks by rank from the sorted list without interpolation: 200 delays give indexes 100
        // and 198. Both stay below the size for any list that is not empty.
        rep.delay_p50_ms = delays_ms[delays_ms.size() / 2];
        rep.delay_p99_ms = delays_ms[delays_ms.size() * 99 / 100];
        rep.delay_max_ms = delays_ms.back();
    }
    const double gap_s = std::chrono::duration<double>(gap).count();
    // Joins neighbouring missing numbers into runs. If datagrams 1, 2 and 4 of five are missing,
    // the text names 1-2 and 4-4. The times are number times gap, so they are the planned send
    // times, not the measured ones.
    for (size_t i = 0; i < seen.size();) {
        if (seen[i]) {
            i++;
            continue;
        }
        size_t j = i;
        while (j + 1 < seen.size() && !seen[j + 1]) j++;
        if (!rep.lost.empty()) rep.lost += ", ";
        rep.lost += fmt::format("{}-{} (sent at {:.2f}-{:.2f} s)", i, j, static_cast<double>(i) * gap_s,
                                static_cast<double>(j) * gap_s);
        i = j + 1;
    }
    // The steady clock has no time of day, so the start is found by taking the elapsed time from
    // the current wall clock.
    auto wall = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                       std::chrono::steady_clock::now() - start);
    auto t = std::chrono::system_clock::to_time_t(wall);
    char when[32];
    std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&t));
    if (!rep.lost.empty()) rep.lost += fmt::format("; the run began at {}", when);
    return rep;
}

// ---- HopRun ----

HopRun::HopRun(client::HoppingConfig cfg) {
    std::tie(ctx_, cancel_) = base::Context::with_cancel(base::Context::background());
    client = client::new_hop_client(ctx_, cancel_, cfg);
    // Set before the thread starts, so the capture sees events from the beginning of start() and
    // the pointer is not changed while the client runs.
    client->event_logger = log;
    thread_ = std::thread([this] { result_ = client->start(); });
}

HopRun::~HopRun() { stop(); }

std::optional<asio::ip::udp::endpoint> HopRun::wait_bound(Millis limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto ep = client->bound_address()) return ep;
        // Gives up early once the client has logged its end, since no address will come after
        // that; otherwise a failed start would use up the whole limit.
        if (log->count("Start function ended") > 0) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Cancels before joining, because the join waits for start() to return. The result is read only
// after the join, when the thread has finished writing it. Later calls, including the
// destructor's, return the stored result. The flag has no lock, so call this from one thread.
std::pair<bool, base::Error> HopRun::stop() {
    if (!stopped_) {
        stopped_ = true;
        cancel_();
        thread_.join();
    }
    return result_;
}

client::HoppingConfig hop_config(const std::string& cert, int64_t seed, uint64_t count, uint64_t min_hop,
                                 uint64_t jitter) {
    client::HoppingConfig cfg;
    cfg.proxy_addr = "127.0.0.1:0";
    // Remotes and certificates are parallel lists, here with one entry each; a remote added needs
    // its certificate at the same index.
    cfg.remotes = {"127.0.0.1"};
    cfg.certs = {cert};
    cfg.port_seed = seed;
    cfg.port_count = count;
    cfg.min_hop_seconds = min_hop;
    cfg.hop_jitter = jitter;
    return cfg;
}

}  // namespace hope2e
