/*
 * Measures what a bridge server costs under load, in two ways. measure_handshake_load runs obfs4
 * client handshakes from many threads and divides the growth of the server's CPU time by the
 * handshakes done. measure_server_hopping starts a port-hopping corvane-server in front of a UDP
 * sink, puts one corvane-client per simulated session before it, runs measure_udp_path for all of
 * them in parallel and merges their figures. The server starters compare certificates with the
 * shared one, so a run cannot go on against a server with another identity.
 */
#include "server_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "figures.h"
#include "obfs4/client_factory.h"
#include "obfs4/handshake.h"

namespace wholebench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// User plus system time of this whole process, including threads that have ended: 2 s and 500000
// us make 2.5. Other work in the process during a measurement is counted as well.
double self_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// A UDP port on 127.0.0.1 that was free a moment ago.
int free_udp_port() {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which asks the kernel to pick one; getsockname then
    // reads it back. A failed socket makes bind fail too, and both end in 0. The descriptor closes
    // on return, which frees the port for the process that is to use it.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// One whole client handshake on a fresh connection, closed afterwards.
base::Error one_handshake(int port, const obfs4::ClientFactory& factory, const obfs4::PtArgs& args,
                          std::vector<uint8_t>& buf) {
    auto client = factory.parse_args(args);
    if (!client.ok()) return client.error();
    auto fd = dial_loopback(port, 10s);
    if (!fd.ok()) return fd.error();
    // Both the length and the content of the padding are random for each handshake.
    std::vector<uint8_t> pad(obfs4::random_client_pad_length());
    randombytes_buf(pad.data(), pad.size());
    obfs4::ClientHandshake hs(client->node_id, client->public_key, client->session_key, obfs4::epoch_hour_now(), pad,
                              client->exp_bx);
    if (auto err = send_all(fd->get(), hs.request())) return err;
    size_t have = 0;
    for (;;) {
        // Besides limiting the hello, this keeps recv_some from getting an empty span, whose 0
        // bytes would look like the peer closing.
        if (have == buf.size()) return base::Error::make("the server's hello did not end within its room");
        auto n = recv_some(fd->get(), std::span(buf.data() + have, buf.size() - have));
        if (!n.ok()) return n.error();
        if (n.value() == 0) return base::Error::make("the server closed before its hello checked out");
        have += n.value();
        // The hello may arrive in pieces, so the parser is given everything received so far each
        // time. An error is final, false means more bytes are needed, and true ends the handshake;
        // bytes behind the hello are ignored.
        auto parsed = hs.parse_response(std::span<const uint8_t>(buf.data(), have));
        if (!parsed.ok()) return parsed.error();
        if (parsed.value()) return {};
    }
}

}  // namespace

const char* server_name(ServerKind k) { return k == ServerKind::kCorvane ? "corvane-server" : "obfs4proxy"; }

base::Result<std::unique_ptr<BridgeServer>> BridgeServer::start(ServerKind kind, const std::string& corvane_server,
                                                                int target, const std::string& state_json,
                                                                const std::string& cert) {
    std::unique_ptr<BridgeServer> b(new BridgeServer);
    if (kind == ServerKind::kCorvane) {
        auto s = CorvaneServer::start(corvane_server, target, state_json);
        if (!s.ok()) return s.error();
        b->corvane_ = std::move(s.value());
        // Clients are configured with the shared certificate, so a server with another one would
        // fail every handshake. Returning here destroys b and with it the server just started.
        if (b->corvane_->cert() != cert) return base::Error::make("corvane-server did not take the shared identity");
    } else {
        auto s = Obfs4Server::start(target, 0, state_json);
        if (!s.ok()) return s.error();
        b->obfs4proxy_ = std::move(s.value());
        if (b->obfs4proxy_->cert() != cert) return base::Error::make("obfs4proxy did not take the shared identity");
    }
    return b;
}

base::Result<std::unique_ptr<ClosingListener>> ClosingListener::start() {
    std::unique_ptr<ClosingListener> l(new ClosingListener);
    auto fd = listen_loopback(l->port_, 1024);
    if (!fd.ok()) return fd.error();
    l->listener_ = std::move(fd.value());
    // The receive timeout also bounds accept, so the loop looks at stop_ at least about every 100
    // ms and the destructor does not wait for a connection.
    set_timeouts(l->listener_.get(), 100ms);
    // The thread keeps a plain pointer to the object, which is valid because the object stays at
    // its heap address and its destructor joins the thread.
    l->thread_ = std::thread([p = l.get()] {
        while (!p->stop_) {
            int c = ::accept4(p->listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            // A timeout or a failed accept gives a negative value and just leads to the next
            // round.
            if (c >= 0) ::close(c);
        }
    });
    return l;
}

ClosingListener::~ClosingListener() {
    // The flag must be set before the join, or the loop would not end. Joining here, before the
    // members go, keeps listener_ open while the thread uses it. Without a started thread there is
    // nothing to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

base::Result<HandshakeLoadFigures> measure_handshake_load(int port, int server_pid, const std::string& cert,
                                                          const HandshakeLoad& load) {
    auto factory = obfs4::ClientFactory::make();
    if (!factory.ok()) return factory.error();
    const obfs4::PtArgs args{{"cert", {cert}}, {"iat-mode", {"0"}}};
    // Tickets count the attempts handed out, while done and failed count how they ended.
    std::atomic<uint64_t> tickets{0}, done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    base::Error first_error;

    // Read before the threads start; a failure is reported only after the run, together with that
    // of the second reading.
    auto server0 = cpu_seconds(server_pid);
    const double self0 = self_cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < load.threads; i++) {
        threads.emplace_back([&] {
            // Room for the longest hello and the frames that may ride behind it.
            std::vector<uint8_t> buf(2 * obfs4::kMaxHandshakeLength);
            // Each ticket below load.count allows one handshake, so the threads together start no
            // more than that many, however they interleave.
            while (!stop && tickets.fetch_add(1) < static_cast<uint64_t>(load.count)) {
                // Tested only before a handshake begins. One already under way is finished, so the
                // measured wall time can exceed the duration.
                if (Clock::now() - t0 >= load.duration) break;
                if (auto err = one_handshake(port, *factory.value(), args, buf)) {
                    failed++;
                    std::lock_guard lk(mu);
                    if (!first_error) first_error = err;
                    // A server that refuses every hello would otherwise make
                    // this a fast loop of failures until the time is up.
                    if (failed > static_cast<uint64_t>(load.count) / 100) stop = true;
                    continue;
                }
                done++;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Wall time and the harness's own CPU time are taken before the pause below, so that it does
    // not lower the rate.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double self1 = self_cpu_seconds();
    // What each connection still costs the server after its hello (the dial
    // to the target, the close) is its cost too: let it finish.
    std::this_thread::sleep_for(200ms);
    auto server1 = cpu_seconds(server_pid);
    // Requiring at least one success also protects the divisions by done below.
    if (failed > static_cast<uint64_t>(load.count) / 100 || done == 0)
        return base::wrapf(first_error, "{} of {} handshakes failed: {}", failed.load(), failed + done, first_error);
    if (!server0.ok() || !server1.ok()) return base::Error::make("cannot read the server's CPU time");
    HandshakeLoadFigures f;
    const double server_cpu = server1.value() - server0.value();
    f.handshakes = done;
    // With 2000 handshakes in 10 s and 4 s of server CPU: 200 per second, 2 ms each, 500 per
    // server core, and 4 / 10.2, or about 0.39, server cores.
    f.per_s = static_cast<double>(done) / wall;
    f.server_cpu_ms_per_handshake = server_cpu * 1e3 / static_cast<double>(done);
    f.per_server_core = server_cpu > 0 ? static_cast<double>(done) / server_cpu : 0;
    // The server's CPU reading spans the pause of 200 ms too, so that time is added to the
    // divisor. The load's own reading ends before it, so the next line divides by wall alone.
    f.server_cores = server_cpu / (wall + 0.2);
    f.load_cores = (self1 - self0) / wall;
    return f;
}

// With one byte for the ID, the upper two bytes of the peer ID stay 0: peer 3 gives 0x48, 0, 0, 3.
std::vector<uint8_t> openvpn_data_head(uint8_t peer_id) {
    // Opcode 9 (P_DATA_V2) in the top five bits, key ID 0, then the 24-bit
    // peer ID.
    return {9 << 3, 0, 0, peer_id};
}

base::Result<std::unique_ptr<HopServer>> HopServer::start(const std::string& corvane_server,
                                                          const std::string& state_json, const std::string& cert,
                                                          int ports, int sink_threads) {
    std::unique_ptr<HopServer> h(new HopServer);
    // The sink comes first because its port goes on the server's command line.
    auto sink = UdpEcho::start(sink_threads);
    if (!sink.ok()) return sink.error();
    h->sink_ = std::move(sink.value());
    if (h->dir_.path().empty()) return base::Error::make("cannot make a state directory");
    const std::string state = h->dir_.path() + "/obfs4_state.json";
    std::ofstream(state) << state_json;
    // The hop ports lie in the ephemeral range: a seed is good when all its
    // ports are free now, and a port taken before the server binds it makes
    // the next seed's turn.
    int64_t seed = 5000 + static_cast<int64_t>(getpid()) * 89;
    // Starting seeds of neighbouring PIDs lie 89 apart, more than the 50 tried here, so two such
    // runs do not try the same seeds: PID 100 starts at 13900, PID 101 at 13989.
    for (int attempt = 0; attempt < 50; attempt++, seed++) {
        auto list = seeded_ports(seed, ports);
        // A seed may yield the same port twice, and the server needs distinct ports to bind.
        if (std::set<int>(list.begin(), list.end()).size() != list.size()) continue;
        if (!std::all_of(list.begin(), list.end(), tcp_port_free)) continue;
        h->child_ = std::make_unique<Child>(
            std::vector<std::string>{corvane_server, "-state", state, "-h", "-r", "127.0.0.1", "-ps",
                                     std::to_string(seed), "-pc", std::to_string(ports), "-t",
                                     "127.0.0.1:" + std::to_string(h->sink_->port())},
            std::map<std::string, std::string>{});
        auto line = h->child_->proc().wait_line("client: -c ", 10s);
        // No announcement within ten seconds counts as a failed bind. The next launch replaces
        // this child.
        if (!line) continue;
        // Another seed would not change the identity, so this ends the search instead of trying
        // on.
        if (line->find(cert) == std::string::npos)
            return base::Error::make("corvane-server in hopping mode did not take the shared identity");
        h->seed_ = seed;
        h->ports_ = ports;
        return h;
    }
    // child_ is still null when every seed was rejected before a launch.
    return base::errorf("corvane-server found no seed whose hop ports it could all bind; it logged: {}",
                        h->child_ ? h->child_->proc().stderr_text() : std::string());
}

base::Result<UdpFigures> measure_server_hopping(const std::string& corvane_client, const std::string& corvane_server,
                                                const std::string& state_json, const std::string& cert, int ports,
                                                int clients, const UdpOptions& o, const std::string& attach) {
    auto server = HopServer::start(corvane_server, state_json, cert, ports, clients);
    if (!server.ok()) return server.error();
    HopServer& hs = *server.value();
    // Declared after the server, so on every return the relays are stopped before the server they
    // talk to.
    std::vector<std::unique_ptr<Child>> relays;
    std::vector<int> relay_ports;
    for (int i = 0; i < clients; i++) {
        const int port = free_udp_port();
        if (port == 0) return base::Error::make("no free UDP port for corvane-client");
        relay_ports.push_back(port);
        relays.push_back(std::make_unique<Child>(
            std::vector<std::string>{corvane_client, "-h", "-r", "127.0.0.1", "-c", cert, "-pc", std::to_string(ports),
                                     "-ps", std::to_string(hs.seed()), "-m", "1", "-j", "1", "-i", "127.0.0.1", "-p",
                                     std::to_string(port)},
            std::map<std::string, std::string>{}));
    }
    std::unique_ptr<Child> attached;
    if (!attach.empty()) attached = attach_to(attach, hs.pid());
    // Each client is an OpenVPN session of its own (peer ID i + 1) and
    // carries its share of the rate; their paced runs start together, so
    // that the server carries the sum.
    UdpOptions share = o;
    // Integer shares: a rate of 10000 over 4 clients is 2500 each. The lower bound of 1 keeps a
    // small rate or count from becoming 0.
    share.rate = std::max(1, o.rate / clients);
    share.headroom_rate = o.headroom_rate / clients;
    share.datagrams = std::max(1, o.datagrams / clients);
    std::barrier together(clients);
    // Filled with errors up front; each thread then writes only its own element, so no lock is
    // needed.
    std::vector<base::Result<UdpFigures>> got(static_cast<size_t>(clients), base::Error::make("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            UdpOptions mine = share;
            // The same ID selects this client's counter at the sink below, which keeps the losses
            // of the sessions apart. IDs start at 1 and must fit a byte, so clients may be at most
            // 255.
            mine.head = openvpn_data_head(static_cast<uint8_t>(i + 1));
            int phases = 0;
            // One paced run, plus one more when a headroom rate is set; the callback below is
            // counted against this number.
            const int all_phases = mine.headroom_rate > 0 ? 2 : 1;
            FarEnd far{&hs.sink().received_with(static_cast<uint8_t>(i + 1)), hs.sink().port(), [&] {
                           phases++;
                           together.arrive_and_wait();
                       }};
            got[static_cast<size_t>(i)] = measure_udp_path(
                relay_ports[static_cast<size_t>(i)], mine,
                CpuWatch{{relays[static_cast<size_t>(i)]->pid()}, {hs.pid()}}, far);
            // One that failed before the others' paced runs must not hold them.
            if (phases < all_phases) together.arrive_and_drop();
        });
    }
    for (auto& t : threads) t.join();
    if (attached) {
        // Done before the results are checked, so the attached process gets its interrupt and up
        // to 30 s to finish even when a client failed.
        attached->proc().signal(SIGINT);
        attached->proc().wait_exit(30s);
    }
    for (int i = 0; i < clients; i++) {
        const auto& r = got[static_cast<size_t>(i)];
        // Reports the failed client with the lowest index, with the logs of both ends.
        if (!r.ok()) {
            return base::wrapf(r.error(), "client {} of {}: {}; corvane-client logged: {}; corvane-server logged: {}",
                               i + 1, clients, r.error(), relays[static_cast<size_t>(i)]->proc().stderr_text(),
                               hs.log_text());
        }
    }
    // Rates and cores add up over the clients; losses are the mean of equal
    // shares; the server and the sink are one process and one socket, watched
    // over nearly the same span by every client, so the largest reading.
    UdpFigures sum;
    std::vector<double> p50;
    // These fields are sums from here on, so they must start at 0; at least headroom_client_cores
    // has -1 as a value for "not measured".
    sum.client_cores = sum.headroom_client_cores = sum.client_waiting = 0;
    sum.far_loss_pct = sum.headroom_far_loss_pct = 0;
    for (const auto& r : got) {
        const UdpFigures& f = r.value();
        p50.push_back(f.rtt_p50_us);
        sum.offered_per_s += f.offered_per_s;
        sum.received_per_s += f.received_per_s;
        // Dividing each term by the number of clients builds the mean: losses of 2% and 4% from
        // two clients give 3%.
        sum.loss_pct += f.loss_pct / clients;
        sum.far_loss_pct += f.far_loss_pct / clients;
        sum.headroom_received_per_s += f.headroom_received_per_s;
        sum.headroom_loss_pct += f.headroom_loss_pct / clients;
        sum.headroom_far_loss_pct += f.headroom_far_loss_pct / clients;
        sum.far_socket_drops += f.far_socket_drops;
        sum.far_drops = std::max(sum.far_drops, f.far_drops);
        sum.client_cores += f.client_cores;
        sum.headroom_client_cores += f.headroom_client_cores;
        sum.server_cores = std::max(sum.server_cores, f.server_cores);
        sum.server_waiting = std::max(sum.server_waiting, f.server_waiting);
        sum.client_waiting += f.client_waiting;
        sum.headroom_server_cores = std::max(sum.headroom_server_cores, f.headroom_server_cores);
        // Kept beside the sum, which would hide a single client that is near its limit.
        sum.busiest_client_cores = std::max(sum.busiest_client_cores, f.client_cores);
    }
    // The median of the clients' medians, not of all round trips taken together.
    sum.rtt_p50_us = percentile(p50, 0.5);
    // Without a headroom run a sum over the clients has no meaning, so the marker is put back.
    if (o.headroom_rate <= 0) sum.headroom_client_cores = -1;
    return sum;
}

}  // namespace wholebench
