// Whole-process benchmark: corvane-client against obfs4proxy's own client,
// both in front of the same obfs4proxy server, in alternating A/B runs with a
// fresh client process for every measurement. Prints one table.
//
// Hopping mode, which obfs4proxy lacks, gets a table of its own beside a
// direct UDP echo.
//
// Sizes come from the environment (BENCH_PAIRS, BENCH_BULK_MIB,
// BENCH_AGG_CONNS, BENCH_CONNECTS, BENCH_ECHOES, BENCH_IDLE, BENCH_HOP,
// BENCH_HOP_RATE, BENCH_HOP_DATAGRAMS, BENCH_HOP_PORTS, BENCH_BRIDGES,
// BENCH_BRIDGE_MIB, BENCH_TIME_LIMIT_S, CORVANE_CLIENT) or from --pairs=N
// style flags.
//
// The multi-bridge table scales the server side out: N obfs4proxy servers that
// share one identity, each in front of a sink of its own, and N transfers at
// once through one client, transfer i to server i. One server is the bound
// of every single-bridge figure; with N of them the client's own ceiling shows.
// Its bridges may be corvane-servers instead (BENCH_BRIDGE_SERVER=corvane),
// for when N obfs4proxy servers are the bound again.
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "figures.h"
#include "hop.h"
#include "peers.h"
#include "report.h"
#include "server_bench.h"
#include "service.h"

namespace wholebench {
namespace {

using namespace std::chrono_literals;

// Exit status when a peer program is missing: CTest reports the smoke run as
// skipped instead of failed.
constexpr int kSkipped = 77;

struct Options {
    int pairs = 3;
    int bulk_mib = 256;
    int agg_conns = 8;
    int connects = 1000;
    int echoes = 1000;
    int idle = 1000;
    int hop = 1;  // 0 leaves hopping mode out
    int hop_rate = 80000;
    int hop_datagrams = 160000;
    int hop_ports = 3;
    int time_limit_s = 900;
    // Bridge counts of the multi-bridge table, and MiB per transfer there.
    std::string bridges = "1,4,8";
    int bridge_mib = 128;
    std::string corvane = testsupport::build_path("corvane-client");
    // What the multi-bridge table's bridges are: "obfs4proxy" servers or
    // "corvane" (corvane-server, the binary below).
    std::string bridge_server = "obfs4proxy";
    // The one server of the clients' table: obfs4proxy's or "corvane".
    std::string client_bridge = "obfs4proxy";
    std::string corvane_server = testsupport::build_path("corvane-server");
    // The server's tables: corvane-server beside obfs4proxy's server behind
    // corvane-client; 0 leaves them out.
    int server = 1;
    int hs_threads = 32;   // handshake load: threads, one handshake at a time each
    int hs_count = 20000;  // handshakes per run, at most
    int hs_ms = 4000;      // and milliseconds per run, at most
    int server_hop_rate = 150000;
    int server_hop_datagrams = 300000;
    int server_hop_clients = 6;  // corvane-client hop relays at once, each its share of the rate
    // Comma-separated measurement names (bulk-up, bulk-down, agg-up,
    // agg-down, bridges-up, bridges-down, handshakes, echo, idle, hop); empty runs them all. With `clients`
    // ("corvane" or "obfs4proxy") only that client runs: for profiling one.
    std::string only;
    std::string clients;
    // Another corvane-client binary in the left column in place of
    // obfs4proxy's client: old and new side by side in one run.
    std::string baseline;
    // A command started beside each client for the length of its
    // measurement, "{pid}" replaced by the client's PID, and ended with
    // SIGINT: a profiler, e.g. "perf record -g -o /tmp/up.data -p {pid}".
    std::string attach;
};

// Each bridge is a server process and a sink; the harness registers at most
// 64 children in all.
constexpr int kMaxBridges = 32;

// "1,4,8" to {1, 4, 8}; empty when any entry is not a count in range.
std::vector<int> bridge_counts(const std::string& list) {
    std::vector<int> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        char* stop = nullptr;
        long n = std::strtol(item.c_str(), &stop, 10);
        if (item.empty() || *stop != 0 || n < 1 || n > kMaxBridges) return {};
        out.push_back(static_cast<int>(n));
        start = end + 1;
    }
    return out;
}

bool parse_options(int argc, char** argv, Options& o) {
    std::map<std::string, int*> ints = {
        {"pairs", &o.pairs},
        {"bulk-mib", &o.bulk_mib},
        {"agg-conns", &o.agg_conns},
        {"connects", &o.connects},
        {"echoes", &o.echoes},
        {"idle", &o.idle},
        {"time-limit-s", &o.time_limit_s},
        {"hop", &o.hop},
        {"hop-rate", &o.hop_rate},
        {"hop-datagrams", &o.hop_datagrams},
        {"hop-ports", &o.hop_ports},
        {"bridge-mib", &o.bridge_mib},
        {"server", &o.server},
        {"hs-threads", &o.hs_threads},
        {"hs-count", &o.hs_count},
        {"hs-ms", &o.hs_ms},
        {"server-hop-rate", &o.server_hop_rate},
        {"server-hop-datagrams", &o.server_hop_datagrams},
        {"server-hop-clients", &o.server_hop_clients},
    };
    auto from_env = [](const char* name, int& into) {
        if (const char* v = std::getenv(name); v && *v) into = std::atoi(v);
    };
    from_env("BENCH_PAIRS", o.pairs);
    from_env("BENCH_BULK_MIB", o.bulk_mib);
    from_env("BENCH_AGG_CONNS", o.agg_conns);
    from_env("BENCH_CONNECTS", o.connects);
    from_env("BENCH_ECHOES", o.echoes);
    from_env("BENCH_IDLE", o.idle);
    from_env("BENCH_TIME_LIMIT_S", o.time_limit_s);
    from_env("BENCH_HOP", o.hop);
    from_env("BENCH_HOP_RATE", o.hop_rate);
    from_env("BENCH_HOP_DATAGRAMS", o.hop_datagrams);
    from_env("BENCH_HOP_PORTS", o.hop_ports);
    from_env("BENCH_BRIDGE_MIB", o.bridge_mib);
    from_env("BENCH_SERVER", o.server);
    from_env("BENCH_HS_THREADS", o.hs_threads);
    from_env("BENCH_HS_COUNT", o.hs_count);
    from_env("BENCH_HS_MS", o.hs_ms);
    from_env("BENCH_SERVER_HOP_RATE", o.server_hop_rate);
    from_env("BENCH_SERVER_HOP_DATAGRAMS", o.server_hop_datagrams);
    from_env("BENCH_SERVER_HOP_CLIENTS", o.server_hop_clients);
    if (const char* v = std::getenv("BENCH_BRIDGES"); v && *v) o.bridges = v;
    if (const char* v = std::getenv("BENCH_BASELINE"); v && *v) o.baseline = v;
    if (const char* v = std::getenv("CORVANE_CLIENT"); v && *v) o.corvane = v;
    if (const char* v = std::getenv("BENCH_BRIDGE_SERVER"); v && *v) o.bridge_server = v;
    if (const char* v = std::getenv("BENCH_CLIENT_BRIDGE"); v && *v) o.client_bridge = v;
    if (const char* v = std::getenv("CORVANE_SERVER"); v && *v) o.corvane_server = v;
    if (const char* v = std::getenv("BENCH_ONLY"); v && *v) o.only = v;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return false;
        }
        std::string name = a.substr(2, eq - 2), value = a.substr(eq + 1);
        if (name == "corvane") {
            o.corvane = value;
        } else if (name == "only") {
            o.only = value;
        } else if (name == "clients") {
            o.clients = value;
        } else if (name == "baseline") {
            o.baseline = value;
        } else if (name == "bridges") {
            o.bridges = value;
        } else if (name == "attach") {
            o.attach = value;
        } else if (name == "bridge-server") {
            o.bridge_server = value;
        } else if (name == "client-bridge") {
            o.client_bridge = value;
        } else if (name == "corvane-server") {
            o.corvane_server = value;
        } else if (auto it = ints.find(name); it != ints.end()) {
            *it->second = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown option --%s\n", name.c_str());
            return false;
        }
    }
    if (o.pairs < 1 || o.bulk_mib < 1 || o.agg_conns < 1 || o.connects < 1 || o.echoes < 1 || o.idle < 1 ||
        o.time_limit_s < 1 || o.hop_rate < 1 || o.hop_datagrams < 1 || o.hop_ports < 1 || o.bridge_mib < 1 ||
        o.hs_threads < 1 || o.hs_count < 1 || o.hs_ms < 1 || o.server_hop_rate < 1 || o.server_hop_datagrams < 1 ||
        o.server_hop_clients < 1 || o.server_hop_clients > 16) {
        std::fprintf(stderr, "every size must be at least 1 (--server-hop-clients 1 to 16)\n");
        return false;
    }
    if (bridge_counts(o.bridges).empty()) {
        std::fprintf(stderr, "--bridges is a comma list of counts from 1 to %d\n", kMaxBridges);
        return false;
    }
    if (o.bridge_server != "obfs4proxy" && o.bridge_server != "corvane") {
        std::fprintf(stderr, "--bridge-server is obfs4proxy or corvane\n");
        return false;
    }
    if (o.client_bridge != "obfs4proxy" && o.client_bridge != "corvane") {
        std::fprintf(stderr, "--client-bridge is obfs4proxy or corvane\n");
        return false;
    }
    if (!o.clients.empty() && o.clients != "corvane" && o.clients != (o.baseline.empty() ? "obfs4proxy" : "baseline")) {
        std::fprintf(stderr, "--clients is corvane, or obfs4proxy (baseline with --baseline)\n");
        return false;
    }
    return true;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string file = p.substr(start, end - start) + "/" + program;
        if (access(file.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

void raise_fd_limit(int needed) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Per idle connection the harness holds two descriptors and each client
    // and the server two more; children inherit this limit.
    if (rl.rlim_cur < static_cast<rlim_t>(2 * needed + 256)) {
        std::fprintf(stderr, "warning: RLIMIT_NOFILE %llu is low for %d idle connections\n",
                     static_cast<unsigned long long>(rl.rlim_cur), needed);
    }
}

extern "C" void on_signal(int sig) {
    kill_registered_children();
    _exit(128 + sig);
}

// Ends the whole run, children included, when it overstays its limit.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lk(mu_);
              if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "time limit of %llds passed; stopping\n", static_cast<long long>(limit.count()));
                  kill_registered_children();
                  _exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

std::string first_line_of(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

std::string obfs4proxy_version() {
    Child c({"obfs4proxy", "-version"}, {});
    c.proc().wait_exit(5s);
    std::string out = c.proc().stdout_text();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? "obfs4proxy (version unknown)" : out;
}

enum RowId {
    kBulkUp,
    kBulkDown,
    kCpuUp,
    kCpuDown,
    kAggUp,
    kAggDown,
    kHsP50,
    kHsP99,
    kHsCpu,
    kEchoP50,
    kEchoP99,
    kIdleRss,
    kIdlePerConn,
    kStartRss,
    kClientUp,
    kClientDown,
    kServerUp,
    kServerDown,
    kServerGibUp,
    kServerGibDown,
    kServerAggDown,
    kHarnessDown,
    kRowCount
};

std::vector<Row> make_rows(const Options& o) {
    using G = Row::Goal;
    std::vector<Row> rows(kRowCount);
    auto set = [&](RowId id, std::string figure, std::string unit, int precision, G goal, double ratio) {
        rows[id].figure = std::move(figure);
        rows[id].unit = std::move(unit);
        rows[id].precision = precision;
        rows[id].goal = goal;
        rows[id].goal_ratio = ratio;
    };
    std::string conns = std::to_string(o.agg_conns);
    set(kBulkUp, "bulk upload, 1 connection", "MB/s", 1, G::kAtLeast, 1.2);
    set(kBulkDown, "bulk download, 1 connection", "MB/s", 1, G::kAtLeast, 1.2);
    set(kCpuUp, "client CPU per GiB, upload", "s/GiB", 2, G::kAtMost, 0.3);
    set(kCpuDown, "client CPU per GiB, download", "s/GiB", 2, G::kAtMost, 0.3);
    set(kAggUp, "aggregate upload, " + conns + " connections", "MB/s", 1, G::kAtLeast, 1.0);
    set(kAggDown, "aggregate download, " + conns + " connections", "MB/s", 1, G::kAtLeast, 1.0);
    set(kHsP50, "CONNECT to success reply, p50", "ms", 3, G::kAtMost, 0.7);
    set(kHsP99, "CONNECT to success reply, p99", "ms", 3, G::kAtMost, 0.7);
    set(kHsCpu, "client CPU per handshake", "ms", 3, G::kAtMost, 0.3);
    set(kEchoP50, "1-byte echo round trip, p50", "us", 1, G::kAtMost, 0.6);
    set(kEchoP99, "1-byte echo round trip, p99", "us", 1, G::kAtMost, 0.6);
    set(kIdleRss, "client RSS, " + std::to_string(o.idle) + " idle relayed connections", "MiB", 1, G::kAtMost, 1.0);
    set(kIdlePerConn, "  of which per connection", "KiB", 1, G::kNone, 0);
    set(kStartRss, "  client RSS at start", "MiB", 1, G::kNone, 0);
    // Where the time goes: a client far below one core while the server sits
    // at or above one is waiting for the server.
    set(kClientUp, "client CPU during bulk upload", "cores", 2, G::kNone, 0);
    set(kClientDown, "client CPU during bulk download", "cores", 2, G::kNone, 0);
    set(kServerUp, "server CPU during bulk upload", "cores", 2, G::kNone, 0);
    set(kServerDown, "server CPU during bulk download", "cores", 2, G::kNone, 0);
    // The same server cost per byte behind both clients says that the server
    // does the same work whichever client it serves.
    set(kServerGibUp, "server CPU per GiB, upload", "s/GiB", 2, G::kNone, 0);
    set(kServerGibDown, "server CPU per GiB, download", "s/GiB", 2, G::kNone, 0);
    set(kServerAggDown, "server CPU during aggregate download", "cores", 2, G::kNone, 0);
    set(kHarnessDown, "harness CPU during bulk download", "cores", 2, G::kNone, 0);
    return rows;
}

enum HopRowId {
    kHopP50,
    kHopP99,
    kHopAdded,
    kHopReceived,
    kHopLoss,
    kHopOffered,
    kHopDrops,
    kHopClientCores,
    kHopServerCores,
    kHopHeadroomReceived,
    kHopHeadroomLoss,
    kHopHeadroomClientCores,
    kHopHeadroomServerCores,
    kHopRowCount
};

std::vector<Row> make_hop_rows(const Options& o) {
    using G = Row::Goal;
    std::vector<Row> rows(kHopRowCount);
    auto set = [&](HopRowId id, std::string figure, std::string unit, int precision, G goal, double v) {
        rows[id] = Row{std::move(figure), std::move(unit), precision, goal, v, {}, {}};
    };
    set(kHopP50, "1200-byte round trip, p50", "us", 1, G::kNone, 0);
    set(kHopP99, "1200-byte round trip, p99", "us", 1, G::kNone, 0);
    set(kHopAdded, "added round trip, p50", "us", 1, G::kValueAtMost, 200);
    set(kHopReceived, "datagrams/s back, " + std::to_string(o.hop_rate) + "/s offered", "1/s", 0, G::kValueAtLeast,
        80000);
    set(kHopLoss, "loss", "%", 3, G::kValueBelow, 0.1);
    set(kHopOffered, "  offered rate achieved", "1/s", 0, G::kNone, 0);
    set(kHopDrops, "  dropped at the far UDP socket", "count", 0, G::kNone, 0);
    set(kHopClientCores, "  corvane-client CPU", "cores", 2, G::kNone, 0);
    set(kHopServerCores, "  obfs4proxy servers' CPU", "cores", 2, G::kNone, 0);
    const std::string more = std::to_string(o.hop_rate * 3 / 2);
    set(kHopHeadroomReceived, "datagrams/s back, " + more + "/s offered", "1/s", 0, G::kNone, 0);
    set(kHopHeadroomLoss, "loss at " + more + "/s offered", "%", 3, G::kNone, 0);
    set(kHopHeadroomClientCores, "  corvane-client CPU at " + more + "/s", "cores", 2, G::kNone, 0);
    set(kHopHeadroomServerCores, "  obfs4proxy servers' CPU at " + more + "/s", "cores", 2, G::kNone, 0);
    return rows;
}

void add_udp_figures(std::vector<Row>& rows, bool hopping, const UdpFigures& f) {
    auto put = [&](HopRowId id, double v) { (hopping ? rows[id].right : rows[id].left).push_back(v); };
    put(kHopP50, f.rtt_p50_us);
    put(kHopP99, f.rtt_p99_us);
    put(kHopReceived, f.received_per_s);
    put(kHopLoss, f.loss_pct);
    put(kHopOffered, f.offered_per_s);
    put(kHopDrops, f.far_socket_drops);
    put(kHopHeadroomReceived, f.headroom_received_per_s);
    put(kHopHeadroomLoss, f.headroom_loss_pct);
    // Only the relay has processes of its own to watch.
    auto cores = [&](HopRowId id, double v) {
        if (v >= 0) rows[id].right.push_back(v);
    };
    cores(kHopClientCores, f.client_cores);
    cores(kHopServerCores, f.server_cores);
    cores(kHopHeadroomClientCores, f.headroom_client_cores);
    cores(kHopHeadroomServerCores, f.headroom_server_cores);
}

// Row ids: the RowId rows first, then the multi-bridge table's, kBridgeRows
// per bridge count (download rows, then upload rows).
using Values = std::map<int, double>;

enum BridgeRow { kBrMb, kBrCpuGib, kBrClientCores, kBrServerCores, kBrBusiestServer, kBrHarnessCores, kBrPerDirection };
constexpr int kBridgeRows = 2 * kBrPerDirection;

int bridge_row(size_t count_index, Op direction, BridgeRow r) {
    return kRowCount + static_cast<int>(count_index) * kBridgeRows + (direction == Op::kUpload ? kBrPerDirection : 0) +
           r;
}

void add_bridge_rows(std::vector<Row>& rows, const std::vector<int>& counts) {
    using G = Row::Goal;
    for (size_t i = 0; i < counts.size(); i++) {
        std::string n = std::to_string(counts[i]) + (counts[i] == 1 ? " bridge" : " bridges");
        for (auto [way, dir] : {std::pair{Op::kDownload, "download"}, std::pair{Op::kUpload, "upload"}}) {
            const Op op = way;  // clang 14 cannot capture a structured binding
            rows.resize(std::max<size_t>(rows.size(), static_cast<size_t>(bridge_row(i, op, kBrHarnessCores)) + 1));
            auto set = [&](BridgeRow r, std::string figure, std::string unit, int precision, G goal, double v) {
                rows[static_cast<size_t>(bridge_row(i, op, r))] = Row{
                    std::move(figure), std::move(unit), precision, goal, v, {}, {}};
            };
            set(kBrMb, std::string("aggregate ") + dir + ", " + n, "MB/s", 1, G::kAtLeast, counts[i] > 1 ? 1.5 : 1.0);
            set(kBrCpuGib, "  client CPU per GiB", "s/GiB", 2, G::kAtMost, 0.5);
            set(kBrClientCores, "  client CPU", "cores", 2, G::kNone, 0);
            set(kBrServerCores, "  servers' CPU, all together", "cores", 2, G::kNone, 0);
            set(kBrBusiestServer, "  busiest server's CPU", "cores", 2, G::kNone, 0);
            set(kBrHarnessCores, "  harness CPU (drivers and sinks)", "cores", 2, G::kNone, 0);
        }
    }
}

// The multi-bridge side: servers sharing the main server's identity, each in
// front of its own sink; obfs4proxy servers or corvane-servers.
struct Bridges {
    std::vector<std::unique_ptr<Service>> sinks;
    std::vector<std::unique_ptr<Obfs4Server>> obfs4proxy;
    std::vector<std::unique_ptr<CorvaneServer>> corvane;
    std::vector<BridgeEnd> ends;
};

base::Result<std::unique_ptr<Bridges>> start_bridges(const Obfs4Server& main_server, int count, const Options& o) {
    auto b = std::make_unique<Bridges>();
    const std::string identity = main_server.state_json();
    for (int i = 0; i < count; i++) {
        auto sink = Service::start();
        if (!sink.ok()) return sink.error();
        const int target = sink.value()->port();
        b->sinks.push_back(std::move(sink.value()));
        // Both kinds must show the main server's certificate, or the one
        // bridge line the clients get would fail against them.
        if (o.bridge_server == "corvane") {
            auto server = CorvaneServer::start(o.corvane_server, target, identity);
            if (!server.ok()) return server.error();
            if (server.value()->cert() != main_server.cert())
                return base::Error::make("a corvane-server bridge did not take the shared identity");
            b->ends.push_back(BridgeEnd{server.value()->port(), server.value()->pid()});
            b->corvane.push_back(std::move(server.value()));
        } else {
            auto server = Obfs4Server::start(target, 0, identity);
            if (!server.ok()) return server.error();
            if (server.value()->cert() != main_server.cert())
                return base::Error::make("a bridge server did not take the shared identity");
            b->ends.push_back(BridgeEnd{server.value()->port(), server.value()->pid()});
            b->obfs4proxy.push_back(std::move(server.value()));
        }
    }
    return b;
}

struct Measurement {
    std::string name;
    std::function<base::Result<Values>(Client&)> run;
};

std::vector<Measurement> make_measurements(const Options& o, const Bench& b, const Bridges* bridges) {
    const uint64_t bulk = static_cast<uint64_t>(o.bulk_mib) << 20;
    auto bulk_values = [=](Op op, int conns, RowId mb, std::optional<RowId> cpu, std::optional<RowId> cores,
                           RowId server, std::optional<RowId> server_gib, std::optional<RowId> harness) {
        return [=](Client& c) -> base::Result<Values> {
            auto f = measure_bulk(c, b, op, conns, bulk);
            if (!f.ok()) return f.error();
            Values v{{mb, f->mb_per_s}, {server, f->server_cores}};
            if (cpu) v[*cpu] = f->cpu_s_per_gib;
            if (cores) v[*cores] = f->client_cores;
            if (server_gib) v[*server_gib] = f->server_s_per_gib;
            if (harness) v[*harness] = f->harness_cores;
            return v;
        };
    };
    std::vector<Measurement> m;
    m.push_back(
        {"bulk-up", bulk_values(Op::kUpload, 1, kBulkUp, kCpuUp, kClientUp, kServerUp, kServerGibUp, std::nullopt)});
    m.push_back({"bulk-down", bulk_values(Op::kDownload, 1, kBulkDown, kCpuDown, kClientDown, kServerDown,
                                          kServerGibDown, kHarnessDown)});
    m.push_back({"agg-up", [=](Client& c) -> base::Result<Values> {
                     auto f = measure_bulk(c, b, Op::kUpload, o.agg_conns, bulk);
                     if (!f.ok()) return f.error();
                     return Values{{kAggUp, f->mb_per_s}};
                 }});
    m.push_back({"agg-down", bulk_values(Op::kDownload, o.agg_conns, kAggDown, std::nullopt, std::nullopt,
                                         kServerAggDown, std::nullopt, std::nullopt)});
    const auto counts = bridge_counts(o.bridges);
    const uint64_t each = static_cast<uint64_t>(o.bridge_mib) << 20;
    for (auto [dir, name] : {std::pair{Op::kDownload, "bridges-down"}, std::pair{Op::kUpload, "bridges-up"}}) {
        if (!bridges) continue;
        const Op op = dir;  // clang 14 cannot capture a structured binding
        // A fresh client process for every bridge count, like every other row.
        for (size_t i = 0; i < counts.size(); i++) {
            m.push_back({name, [=, io_timeout = b.io_timeout](Client& c) -> base::Result<Values> {
                             std::vector<BridgeEnd> ends(bridges->ends.begin(), bridges->ends.begin() + counts[i]);
                             auto f = measure_bridges(c, ends, op, each, io_timeout);
                             if (!f.ok()) return f.error();
                             return Values{{bridge_row(i, op, kBrMb), f->mb_per_s},
                                           {bridge_row(i, op, kBrCpuGib), f->cpu_s_per_gib},
                                           {bridge_row(i, op, kBrClientCores), f->client_cores},
                                           {bridge_row(i, op, kBrServerCores), f->servers_cores},
                                           {bridge_row(i, op, kBrBusiestServer), f->busiest_server_cores},
                                           {bridge_row(i, op, kBrHarnessCores), f->harness_cores}};
                         }});
        }
    }
    m.push_back({"handshakes", [=](Client& c) -> base::Result<Values> {
                     auto f = measure_handshakes(c, b, o.connects);
                     if (!f.ok()) return f.error();
                     return Values{{kHsP50, percentile(f->latency_ms, 0.50)},
                                   {kHsP99, percentile(f->latency_ms, 0.99)},
                                   {kHsCpu, f->cpu_ms_per_handshake}};
                 }});
    m.push_back({"echo", [=](Client& c) -> base::Result<Values> {
                     auto f = measure_echo(c, b, o.echoes);
                     if (!f.ok()) return f.error();
                     return Values{{kEchoP50, percentile(f.value(), 0.50)}, {kEchoP99, percentile(f.value(), 0.99)}};
                 }});
    m.push_back(
        {"idle", [=](Client& c) -> base::Result<Values> {
             auto f = measure_idle(c, b, o.idle);
             if (!f.ok()) return f.error();
             return Values{{kIdleRss, f->rss_mib}, {kIdlePerConn, f->kib_per_conn}, {kStartRss, f->base_rss_mib}};
         }});
    return m;
}

// The server's table: obfs4proxy's server on the left, corvane-server on the
// right, both fresh for each measurement and behind a fresh corvane-client.
enum ServerRowId {
    kSvUpMb,
    kSvUpGib,
    kSvUpCores,
    kSvUpClient,
    kSvDownMb,
    kSvDownGib,
    kSvDownCores,
    kSvDownClient,
    kSvAggUpMb,
    kSvAggUpGib,
    kSvAggUpCores,
    kSvAggDownMb,
    kSvAggDownGib,
    kSvAggDownCores,
    kSvHsPerS,
    kSvHsMs,
    kSvHsPerCore,
    kSvHsCores,
    kSvHsLoad,
    kSvRowCount
};

std::vector<Row> make_server_rows(const Options& o) {
    using G = Row::Goal;
    std::vector<Row> rows(kSvRowCount);
    auto set = [&](ServerRowId id, std::string figure, std::string unit, int precision, G goal, double v) {
        rows[id] = Row{std::move(figure), std::move(unit), precision, goal, v, {}, {}};
    };
    const std::string conns = std::to_string(o.agg_conns) + " connections";
    for (auto [mb, gib, cores, name] : {std::tuple{kSvUpMb, kSvUpGib, kSvUpCores, "upload, 1 connection"},
                                        std::tuple{kSvDownMb, kSvDownGib, kSvDownCores, "download, 1 connection"}}) {
        set(mb, std::string("bulk ") + name, "MB/s", 1, G::kNone, 0);
        set(gib, "  server CPU per GiB", "s/GiB", 2, G::kAtMost, 0.4);
        set(cores, "  server CPU", "cores", 2, G::kNone, 0);
    }
    set(kSvUpClient, "  corvane-client CPU", "cores", 2, G::kNone, 0);
    set(kSvDownClient, "  corvane-client CPU", "cores", 2, G::kNone, 0);
    set(kSvAggUpMb, "aggregate upload, " + conns, "MB/s", 1, G::kNone, 0);
    set(kSvAggUpGib, "  server CPU per GiB", "s/GiB", 2, G::kAtMost, 0.4);
    set(kSvAggUpCores, "  server CPU", "cores", 2, G::kNone, 0);
    set(kSvAggDownMb, "aggregate download, " + conns, "MB/s", 1, G::kNone, 0);
    set(kSvAggDownGib, "  server CPU per GiB", "s/GiB", 2, G::kAtMost, 0.4);
    set(kSvAggDownCores, "  server CPU", "cores", 2, G::kNone, 0);
    set(kSvHsPerS, "handshakes/s, " + std::to_string(o.hs_threads) + " clients at once", "1/s", 0, G::kNone, 0);
    set(kSvHsMs, "  server CPU per handshake", "ms", 3, G::kNone, 0);
    set(kSvHsPerCore, "  handshakes per server core-second", "1/s", 0, G::kAtLeast, 3.0);
    set(kSvHsCores, "  server CPU", "cores", 2, G::kNone, 0);
    set(kSvHsLoad, "  load generator CPU", "cores", 2, G::kNone, 0);
    return rows;
}

struct ServerMeasurement {
    std::string name;
    std::function<base::Result<Values>(ServerKind)> run;
};

// Everything a server measurement needs that outlives one of them.
struct ServerBench {
    Options o;
    std::string identity;  // the main server's state file
    std::string cert;
    int service_port = 0;  // the sink, source and echo
    int closing_port = 0;  // the target of handshake runs
};

std::vector<ServerMeasurement> make_server_measurements(const ServerBench& sb) {
    const Options& o = sb.o;
    const uint64_t bulk = static_cast<uint64_t>(o.bulk_mib) << 20;
    auto bulk_values = [sb, bulk](Op op, int conns, ServerRowId mb, ServerRowId gib, ServerRowId cores,
                                  std::optional<ServerRowId> client) {
        return [=](ServerKind kind) -> base::Result<Values> {
            auto server = BridgeServer::start(kind, sb.o.corvane_server, sb.service_port, sb.identity, sb.cert);
            if (!server.ok()) return server.error();
            auto c = Client::start(ClientKind::kCorvane, sb.o.corvane, sb.cert);
            if (!c.ok()) return c.error();
            std::unique_ptr<Child> attached;
            if (!sb.o.attach.empty()) attached = attach_to(sb.o.attach, server.value()->pid());
            Bench b;
            b.server_port = server.value()->port();
            b.server_pid = server.value()->pid();
            auto f = measure_bulk(*c.value(), b, op, conns, bulk);
            if (attached) {
                attached->proc().signal(SIGINT);
                attached->proc().wait_exit(30s);
            }
            if (!f.ok()) return f.error();
            Values v{{mb, f->mb_per_s}, {gib, f->server_s_per_gib}, {cores, f->server_cores}};
            if (client) v[*client] = f->client_cores;
            return v;
        };
    };
    std::vector<ServerMeasurement> m;
    m.push_back({"server-up", bulk_values(Op::kUpload, 1, kSvUpMb, kSvUpGib, kSvUpCores, kSvUpClient)});
    m.push_back({"server-down", bulk_values(Op::kDownload, 1, kSvDownMb, kSvDownGib, kSvDownCores, kSvDownClient)});
    m.push_back(
        {"server-agg-up", bulk_values(Op::kUpload, o.agg_conns, kSvAggUpMb, kSvAggUpGib, kSvAggUpCores, std::nullopt)});
    m.push_back({"server-agg-down",
                 bulk_values(Op::kDownload, o.agg_conns, kSvAggDownMb, kSvAggDownGib, kSvAggDownCores, std::nullopt)});
    m.push_back({"server-handshakes", [sb](ServerKind kind) -> base::Result<Values> {
                     auto server = BridgeServer::start(kind, sb.o.corvane_server, sb.closing_port, sb.identity,
                                                       sb.cert);
                     if (!server.ok()) return server.error();
                     std::unique_ptr<Child> attached;
                     if (!sb.o.attach.empty()) attached = attach_to(sb.o.attach, server.value()->pid());
                     HandshakeLoad load{sb.o.hs_threads, sb.o.hs_count, std::chrono::milliseconds(sb.o.hs_ms)};
                     auto f = measure_handshake_load(server.value()->port(), server.value()->pid(), sb.cert, load);
                     if (attached) {
                         attached->proc().signal(SIGINT);
                         attached->proc().wait_exit(30s);
                     }
                     if (!f.ok()) return f.error();
                     return Values{{kSvHsPerS, f->per_s},
                                   {kSvHsMs, f->server_cpu_ms_per_handshake},
                                   {kSvHsPerCore, f->per_server_core},
                                   {kSvHsCores, f->server_cores},
                                   {kSvHsLoad, f->load_cores}};
                 }});
    return m;
}

// corvane-server's hopping relay: no obfs4proxy column, its own figures.
enum ServerHopRowId {
    kShP50,
    kShReceived,
    kShLoss,
    kShFarLoss,
    kShOffered,
    kShClientDrops,
    kShSinkDrops,
    kShClientCores,
    kShBusiestClient,
    kShServerCores,
    kShServerWaiting,
    kShClientWaiting,
    kShHeadroomReceived,
    kShHeadroomLoss,
    kShHeadroomFarLoss,
    kShHeadroomClientCores,
    kShHeadroomServerCores,
    kShRowCount
};

std::vector<Row> make_server_hop_rows(const Options& o) {
    using G = Row::Goal;
    std::vector<Row> rows(kShRowCount);
    auto set = [&](ServerHopRowId id, std::string figure, std::string unit, int precision, G goal, double v) {
        rows[id] = Row{std::move(figure), std::move(unit), precision, goal, v, {}, {}};
    };
    const std::string rate = std::to_string(o.server_hop_rate);
    const std::string more = std::to_string(o.server_hop_rate * 3 / 2);
    set(kShP50, "1200-byte round trip, p50", "us", 1, G::kNone, 0);
    set(kShReceived, "datagrams/s back, " + rate + "/s offered", "1/s", 0, G::kValueAtLeast, 150000);
    set(kShLoss, "  loss, round trip", "%", 3, G::kValueBelow, 0.1);
    set(kShFarLoss, "  loss on the way to the UDP sink", "%", 3, G::kValueBelow, 0.1);
    set(kShOffered, "  offered rate achieved", "1/s", 0, G::kNone, 0);
    set(kShClientDrops, "  dropped at corvane-client's UDP socket", "count", 0, G::kNone, 0);
    set(kShSinkDrops, "  dropped at the sink's UDP socket", "count", 0, G::kNone, 0);
    set(kShClientCores, "  corvane-clients' CPU, all together", "cores", 2, G::kNone, 0);
    set(kShBusiestClient, "  busiest corvane-client's CPU", "cores", 2, G::kNone, 0);
    set(kShServerCores, "  corvane-server CPU", "cores", 2, G::kNone, 0);
    set(kShServerWaiting, "  corvane-server threads waiting for a CPU", "s/s", 2, G::kNone, 0);
    set(kShClientWaiting, "  corvane-clients' threads waiting for a CPU", "s/s", 2, G::kNone, 0);
    set(kShHeadroomReceived, "datagrams/s back, " + more + "/s offered", "1/s", 0, G::kNone, 0);
    set(kShHeadroomLoss, "  loss, round trip", "%", 3, G::kNone, 0);
    set(kShHeadroomFarLoss, "  loss on the way to the UDP sink", "%", 3, G::kNone, 0);
    set(kShHeadroomClientCores, "  corvane-clients' CPU, all together", "cores", 2, G::kNone, 0);
    set(kShHeadroomServerCores, "  corvane-server CPU", "cores", 2, G::kNone, 0);
    return rows;
}

void add_server_hop_figures(std::vector<Row>& rows, const UdpFigures& f) {
    auto put = [&](ServerHopRowId id, double v) {
        if (v >= 0) rows[id].right.push_back(v);
    };
    put(kShP50, f.rtt_p50_us);
    put(kShReceived, f.received_per_s);
    put(kShLoss, f.loss_pct);
    put(kShFarLoss, f.far_loss_pct);
    put(kShOffered, f.offered_per_s);
    put(kShClientDrops, f.far_socket_drops);
    put(kShSinkDrops, f.far_drops);
    put(kShClientCores, f.client_cores);
    put(kShBusiestClient, f.busiest_client_cores);
    put(kShServerCores, f.server_cores);
    put(kShServerWaiting, f.server_waiting);
    put(kShClientWaiting, f.client_waiting);
    put(kShHeadroomReceived, f.headroom_received_per_s);
    put(kShHeadroomLoss, f.headroom_loss_pct);
    put(kShHeadroomFarLoss, f.headroom_far_loss_pct);
    put(kShHeadroomClientCores, f.headroom_client_cores);
    put(kShHeadroomServerCores, f.headroom_server_cores);
}

// The 1, 5 and 15 minute load averages: a busy machine widens every range.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

bool selected(const Options& o, const std::string& name) {
    return o.only.empty() || ("," + o.only + ",").find("," + name + ",") != std::string::npos;
}

int run(Options o) {
    const std::string load_before = load_average();
    if (!selected(o, "hop")) o.hop = 0;
    auto service = Service::start();
    if (!service.ok()) {
        std::fprintf(stderr, "service: %s\n", service.error().text().c_str());
        return 1;
    }
    auto server = Obfs4Server::start(service.value()->port());
    if (!server.ok()) {
        std::fprintf(stderr, "%s\n", server.error().text().c_str());
        return 1;
    }
    Bench b;
    b.server_port = server.value()->port();
    b.server_pid = server.value()->pid();
    const std::string& cert = server.value()->cert();
    // The clients' table through corvane-server instead: with obfs4proxy's
    // server out of the way, the clients' own ceilings show.
    std::unique_ptr<CorvaneServer> main_corvane;
    if (o.client_bridge == "corvane") {
        auto cs = CorvaneServer::start(o.corvane_server, service.value()->port(), server.value()->state_json());
        if (!cs.ok() || cs.value()->cert() != cert) {
            std::fprintf(stderr, "corvane-server as the clients' bridge: %s\n",
                         cs.ok() ? "it did not take the shared identity" : cs.error().text().c_str());
            return 1;
        }
        main_corvane = std::move(cs.value());
        b.server_port = main_corvane->port();
        b.server_pid = main_corvane->pid();
    }

    auto rows = make_rows(o);
    const auto counts = bridge_counts(o.bridges);
    std::unique_ptr<Bridges> bridges;
    if (selected(o, "bridges-down") || selected(o, "bridges-up")) {
        auto br = start_bridges(*server.value(), *std::max_element(counts.begin(), counts.end()), o);
        if (!br.ok()) {
            std::fprintf(stderr, "bridges: %s\n", br.error().text().c_str());
            return 1;
        }
        bridges = std::move(br.value());
        add_bridge_rows(rows, counts);
    }
    auto measurements = make_measurements(o, b, bridges.get());
    auto hop_rows = make_hop_rows(o);
    std::unique_ptr<UdpEcho> udp_echo;
    std::unique_ptr<HopSide> hop_side;
    if (o.hop) {
        auto e = UdpEcho::start();
        auto h = e.ok() ? HopSide::start(*server.value(), o.hop_ports)
                        : base::Result<std::unique_ptr<HopSide>>(e.error());
        if (!h.ok()) {
            std::fprintf(stderr, "hopping side: %s\n", h.error().text().c_str());
            return 1;
        }
        udp_echo = std::move(e.value());
        hop_side = std::move(h.value());
    }
    UdpOptions udp{o.echoes, o.hop_datagrams, o.hop_rate, o.hop_rate * 3 / 2, {}};
    const bool server_hop = o.server && selected(o, "server-hop");
    UdpOptions server_udp{o.echoes, o.server_hop_datagrams, o.server_hop_rate, o.server_hop_rate * 3 / 2, {}};
    auto server_rows = make_server_rows(o);
    auto server_hop_rows = make_server_hop_rows(o);
    std::unique_ptr<ClosingListener> closing;
    std::vector<ServerMeasurement> server_measurements;
    if (o.server) {
        auto cl = ClosingListener::start();
        if (!cl.ok()) {
            std::fprintf(stderr, "closing listener: %s\n", cl.error().text().c_str());
            return 1;
        }
        closing = std::move(cl.value());
        server_measurements = make_server_measurements(
            ServerBench{o, server.value()->state_json(), cert, service.value()->port(), closing->port()});
    }
    std::vector<double> seal, open, copy_floor;
    for (int p = 0; p < o.pairs; p++) {
        // Alternate which client goes first, so that neither always meets a
        // warmer (or more tired) server and page cache.
        // With a baseline, the left column is that other corvane-client
        // binary instead of obfs4proxy's client.
        struct Side {
            ClientKind kind;
            std::string binary;
            bool right;
            const char* name;
        };
        const Side left = o.baseline.empty() ? Side{ClientKind::kObfs4Proxy, "", false, "obfs4proxy"}
                                             : Side{ClientKind::kCorvane, o.baseline, false, "baseline"};
        const Side right{ClientKind::kCorvane, o.corvane, true, "corvane"};
        const Side order[2][2] = {{left, right}, {right, left}};
        for (const auto& m : measurements) {
            if (!selected(o, m.name)) continue;
            for (const Side& side : order[p % 2]) {
                const ClientKind kind = side.kind;
                if (o.bridge_server != "obfs4proxy" && o.bridge_server != "corvane") {
                    std::fprintf(stderr, "--bridge-server is obfs4proxy or corvane\n");
                    return false;
                }
                if (!o.clients.empty() && o.clients != side.name) continue;
                auto client = Client::start(kind, side.binary, cert);
                if (!client.ok()) {
                    std::fprintf(stderr, "%s\n", client.error().text().c_str());
                    return 1;
                }
                std::unique_ptr<Child> attached;
                if (!o.attach.empty()) attached = attach_to(o.attach, client.value()->pid());
                auto values = m.run(*client.value());
                if (attached) {
                    attached->proc().signal(SIGINT);
                    attached->proc().wait_exit(30s);
                }
                if (!values.ok()) {
                    std::fprintf(stderr, "pair %d, %s, %s: %s\n", p + 1, m.name.c_str(), side.name,
                                 values.error().text().c_str());
                    return 1;
                }
                std::string shown;
                for (const auto& [id, v] : values.value()) {
                    (side.right ? rows[id].right : rows[id].left).push_back(v);
                    if (shown.empty()) shown = fmt::format("{:.{}f} {}", v, rows[id].precision, rows[id].unit);
                    if (id >= kRowCount && (id - kRowCount) % kBrPerDirection == kBrClientCores)
                        shown += fmt::format(" ({}), client {:.2f} cores", rows[id - kBrClientCores].figure, v);
                    if (id >= kRowCount && (id - kRowCount) % kBrPerDirection == kBrBusiestServer)
                        shown += fmt::format(", busiest server {:.2f} cores", v);
                }
                std::fprintf(stderr, "pair %d/%d  %-20s %-10s %s\n", p + 1, o.pairs, m.name.c_str(), side.name,
                             shown.c_str());
            }
        }
        for (int side = 0; o.hop && side < 2; side++) {
            bool hopping = (side == 0) == (p % 2 == 1);
            auto f = hopping ? measure_hopping(o.corvane, *server.value(), *hop_side, udp, o.attach)
                             : measure_udp_path(udp_echo->port(), udp);
            if (!f.ok()) {
                std::fprintf(stderr, "pair %d, %s: %s\n", p + 1, hopping ? "hopping relay" : "direct UDP echo",
                             f.error().text().c_str());
                return 1;
            }
            add_udp_figures(hop_rows, hopping, f.value());
            std::fprintf(stderr, "pair %d/%d  %-20s %-10s %.1f us, %.0f/s back, %.3f%% lost\n", p + 1, o.pairs,
                         hopping ? "hopping relay" : "direct UDP echo", hopping ? "corvane" : "", f->rtt_p50_us,
                         f->received_per_s, f->loss_pct);
        }
        // The servers, behind the same corvane-client, in the same alternation.
        const ServerKind server_order[2][2] = {{ServerKind::kObfs4Proxy, ServerKind::kCorvane},
                                               {ServerKind::kCorvane, ServerKind::kObfs4Proxy}};
        for (const auto& m : server_measurements) {
            if (!selected(o, m.name)) continue;
            for (ServerKind kind : server_order[p % 2]) {
                auto values = m.run(kind);
                if (!values.ok()) {
                    std::fprintf(stderr, "pair %d, %s, %s: %s\n", p + 1, m.name.c_str(), server_name(kind),
                                 values.error().text().c_str());
                    return 1;
                }
                std::string shown;
                for (const auto& [id, v] : values.value()) {
                    (kind == ServerKind::kCorvane ? server_rows[id].right : server_rows[id].left).push_back(v);
                    shown += fmt::format("{}{:.{}f} {}", shown.empty() ? "" : ", ", v, server_rows[id].precision,
                                         server_rows[id].unit);
                }
                std::fprintf(stderr, "pair %d/%d  %-20s %-14s %s\n", p + 1, o.pairs, m.name.c_str(), server_name(kind),
                             shown.c_str());
            }
        }
        if (server_hop) {
            auto f = measure_server_hopping(o.corvane, o.corvane_server, server.value()->state_json(), cert,
                                            o.hop_ports, o.server_hop_clients, server_udp, o.attach);
            if (!f.ok()) {
                std::fprintf(stderr, "pair %d, corvane-server hopping relay: %s\n", p + 1, f.error().text().c_str());
                return 1;
            }
            add_server_hop_figures(server_hop_rows, f.value());
            std::fprintf(stderr,
                         "pair %d/%d  %-20s %-14s %.0f/s back, %.3f%% lost, %.3f%% lost before the sink, "
                         "clients %.2f cores, server %.2f cores\n",
                         p + 1, o.pairs, "server-hop", "corvane-server", f->received_per_s, f->loss_pct,
                         f->far_loss_pct, f->client_cores, f->server_cores);
        }
        auto c = measure_secretbox(200000);
        seal.push_back(c.seal_mb_per_s);
        open.push_back(c.open_mb_per_s);
        if (selected(o, "bulk-down") || selected(o, "bulk-up") ||
            (o.server && (selected(o, "server-down") || selected(o, "server-up")))) {
            auto f = measure_copy_floor(static_cast<uint64_t>(o.bulk_mib) << 20);
            if (!f.ok()) {
                std::fprintf(stderr, "pair %d, copy floor: %s\n", p + 1, f.error().text().c_str());
                return 1;
            }
            copy_floor.push_back(f.value());
        }
    }

    const std::string left_name = o.baseline.empty() ? "obfs4proxy" : "baseline";
    if (o.baseline.empty()) {
        std::printf("corvane-client against %s in managed client mode, one %s, loopback\n",
                    obfs4proxy_version().c_str(), main_corvane ? "corvane-server" : "obfs4proxy server");
    } else {
        std::printf("corvane-client %s against the baseline %s, through %s servers, loopback\n", o.corvane.c_str(),
                    o.baseline.c_str(), obfs4proxy_version().c_str());
    }
    std::printf("CPU: %s, %ld cores online; load average before %s, after %s\n",
                first_line_of("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
                load_before.c_str(), load_average().c_str());
    std::printf(
        "%d A/B pairs, a fresh client process per measurement; bulk %d MiB (aggregate: %d connections sharing it); "
        "%d sequential connects; %d echoes; %d idle connections\n\n",
        o.pairs, o.bulk_mib, o.agg_conns, o.connects, o.echoes, o.idle);
    // Left out when only other tables ran (say, the servers' alone).
    if (std::any_of(rows.begin(), rows.begin() + kRowCount,
                    [](const Row& r) { return !r.left.empty() || !r.right.empty(); }))
        std::fputs(render_table(std::vector<Row>(rows.begin(), rows.begin() + kRowCount), left_name, "corvane").c_str(),
                   stdout);
    if (bridges) {
        std::printf(
            "\nmulti-bridge aggregate: N %s servers sharing one identity, each in front of its own sink; N "
            "transfers of %d MiB at once through one client, transfer i to server i\n\n",
            o.bridge_server == "corvane" ? "corvane-server" : "obfs4proxy", o.bridge_mib);
        std::fputs(render_table(std::vector<Row>(rows.begin() + kRowCount, rows.end()), left_name, "corvane").c_str(),
                   stdout);
    }
    auto s = summarize(seal), op = summarize(open);
    std::printf(
        "\ncrypto ceiling, libsodium secretbox on the 1430-byte payload of a full 1448-byte frame, one core: "
        "seal %.0f MB/s [%.0f-%.0f], open %.0f MB/s [%.0f-%.0f]\n",
        s.median, s.min, s.max, op.median, op.min, op.max);
    if (!copy_floor.empty()) {
        // What no client can go below here: the kernel's work for the bytes
        // in and out, plus opening (or sealing) them once.
        auto fl = summarize(copy_floor);
        const double gib_mb = double(1ull << 30) / 1e6;
        std::printf(
            "copy floor, a thread that only moves the bytes between two loopback TCP connections (64 KiB reads, "
            "at full speed): %.2f s/GiB [%.2f-%.2f]; with secretbox: download >= %.2f s/GiB, upload >= %.2f s/GiB\n",
            fl.median, fl.min, fl.max, fl.median + gib_mb / op.median, fl.median + gib_mb / s.median);
        for (auto [id, name, box] :
             {std::tuple{kCpuDown, "download", op.median}, std::tuple{kCpuUp, "upload", s.median}}) {
            if (rows[id].left.empty()) continue;
            double theirs = summarize(rows[id].left).median;
            std::printf("  %s: that floor is %.2fx of %s's %.2f s/GiB in this run\n", name,
                        (fl.median + gib_mb / box) / theirs, left_name.c_str(), theirs);
        }
    }
    const bool server_measured = std::any_of(server_rows.begin(), server_rows.end(),
                                             [](const Row& r) { return !r.left.empty(); });
    if (server_measured) {
        std::printf(
            "\nservers: %s's server (managed mode) beside corvane-server %s, each fresh per measurement, in front of "
            "the same service, behind a fresh corvane-client (handshakes: %d load threads on the project's obfs4 "
            "client core, at most %d handshakes or %d ms per run)\n\n",
            obfs4proxy_version().c_str(), o.corvane_server.c_str(), o.hs_threads, o.hs_count, o.hs_ms);
        std::fputs(render_table(server_rows, "obfs4proxy", "corvane-server").c_str(), stdout);
        if (!copy_floor.empty()) {
            // A server opens what it relays upward and seals what it relays
            // down: the copy floor plus that, against obfs4proxy's server.
            const double fl = summarize(copy_floor).median, gib_mb = double(1ull << 30) / 1e6;
            for (auto [id, name, box, what] : {std::tuple{kSvUpGib, "upload", op.median, "open"},
                                               std::tuple{kSvDownGib, "download", s.median, "seal"}}) {
                if (server_rows[id].left.empty()) continue;
                const double floor = fl + gib_mb / box, theirs = summarize(server_rows[id].left).median;
                std::printf(
                    "  server %s: the copy floor plus secretbox %s is %.2f s/GiB, %.2fx of obfs4proxy's server's %.2f "
                    "s/GiB in this run\n",
                    name, what, floor, floor / theirs, theirs);
            }
        }
    }
    if (server_hop) {
        std::printf(
            "\ncorvane-server's hopping relay (-h -r 127.0.0.1, %d seeded ports) between %d corvane-client -h at once "
            "(hops every 1-2 s, one OpenVPN session each, an equal share of the rate each) and a UDP echo in "
            "OpenVPN's place; 1200-byte datagrams with a P_DATA_V2 header, %d paced per run in all\n\n",
            o.hop_ports, o.server_hop_clients, o.server_hop_datagrams);
        std::fputs(render_table(server_hop_rows, "-", "corvane-server").c_str(), stdout);
    }
    if (o.hop) {
        for (size_t i = 0; i < hop_rows[kHopP50].right.size(); i++) {
            hop_rows[kHopAdded].right.push_back(hop_rows[kHopP50].right[i] - hop_rows[kHopP50].left[i]);
        }
        std::printf(
            "\nhopping relay (corvane-client -h, %d seeded ports, hops every 1-2 s) beside a direct UDP echo, "
            "1200-byte datagrams, %d probes, %d paced datagrams per run\n\n",
            o.hop_ports, o.echoes, o.hop_datagrams);
        std::fputs(render_table(hop_rows, "direct", "hopping").c_str(), stdout);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace
}  // namespace wholebench

int main(int argc, char** argv) {
    using namespace wholebench;
    Options o;
    if (!parse_options(argc, argv, o)) return 2;
    if (!on_path("obfs4proxy")) {
        std::fprintf(stderr, "obfs4proxy is not installed (Debian package obfs4proxy); nothing to compare\n");
        return kSkipped;
    }
    if (access(o.corvane.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no corvane-client at %s (build it, or set CORVANE_CLIENT)\n", o.corvane.c_str());
        return 1;
    }
    if ((o.bridge_server == "corvane" || o.client_bridge == "corvane" || o.server) &&
        access(o.corvane_server.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no corvane-server at %s (build it, or set CORVANE_SERVER)\n", o.corvane_server.c_str());
        return 1;
    }
    if (!o.baseline.empty() && access(o.baseline.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no baseline corvane-client at %s\n", o.baseline.c_str());
        return 1;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium did not initialise\n");
        return 1;
    }
    raise_fd_limit(o.idle);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    Watchdog watchdog{std::chrono::seconds(o.time_limit_s)};
    return run(o);
}
