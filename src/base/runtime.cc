#include "base/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <sched.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace base {

namespace {

struct Threads {
    // Never destroyed: tasks may still run while static destructors do.
    std::vector<asio::io_context*> contexts;
    std::vector<asio::steady_timer*> reactors_made;
    // Connections placed on each thread and not yet ended. A placement
    // takes the lock so that two at once cannot both pick the same thread;
    // an ending connection only counts down.
    std::mutex mu;
    std::unique_ptr<std::atomic<size_t>[]> load;
};

thread_local size_t this_thread_index = kNotAnIoThread;

size_t cores_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

void run_forever(asio::io_context* c) {
    auto guard = asio::make_work_guard(*c);
    for (;;) {
        try {
            c->run();
            return;
        } catch (const std::exception& e) {
            log_line(std::string("internal error: ") + e.what());
        }
    }
}

Threads& threads() {
    static Threads* t = [] {
        auto* made = new Threads;
        const char* v = std::getenv(kIoThreadsVariable);
        size_t n = io_thread_count(v ? std::optional<std::string>(v) : std::nullopt, cores_available());
        made->load = std::make_unique<std::atomic<size_t>[]>(n);
        for (size_t i = 0; i < n; i++) {
            // One thread runs each context: Asio may then skip work that only
            // several threads on one context need.
            auto* c = new asio::io_context(1);
            made->contexts.push_back(c);
            // A context opens its reactor's descriptors (epoll, its wakeup,
            // its timer) with its first I/O object. Open them all now, so that
            // the count of descriptors the process holds does not grow with
            // the first connection each thread gets.
            made->reactors_made.push_back(new asio::steady_timer(*c));
            std::thread([c, i] {
                this_thread_index = i;
                run_forever(c);
            }).detach();
        }
        return made;
    }();
    return *t;
}

void report_escape(std::exception_ptr ep) {
    if (!ep) return;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        log_line(std::string("internal error: ") + e.what());
    }
}

}  // namespace

size_t io_thread_count(const std::optional<std::string>& variable, size_t cores) {
    if (variable) {
        size_t n = 0;
        const char* end = variable->data() + variable->size();
        auto [p, ec] = std::from_chars(variable->data(), end, n);
        if (ec == std::errc() && p == end && n >= 1 && n <= kMaxIoThreads) return n;
    }
    if (cores < 1) cores = 1;
    return cores < kDefaultMaxIoThreads ? cores : kDefaultMaxIoThreads;
}

asio::io_context& io() { return *threads().contexts.front(); }

size_t io_threads() { return threads().contexts.size(); }

size_t this_io_thread() { return this_thread_index; }

asio::any_io_executor executor_of(size_t i) { return threads().contexts.at(i)->get_executor(); }

Placement::Placement(size_t index, asio::any_io_executor ex, std::atomic<size_t>* count)
    : index_(index), ex_(std::move(ex)), count_(count) {}

Placement::~Placement() { release(); }

void Placement::release() {
    if (!released_.exchange(true, std::memory_order_relaxed)) count_->fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<Placement> place_connection() {
    auto& t = threads();
    size_t best = 0;
    {
        std::lock_guard lk(t.mu);
        size_t fewest = t.load[0].load(std::memory_order_relaxed);
        for (size_t i = 1; i < t.contexts.size(); i++) {
            size_t n = t.load[i].load(std::memory_order_relaxed);
            if (n < fewest) {
                best = i;
                fewest = n;
            }
        }
        t.load[best].fetch_add(1, std::memory_order_relaxed);
    }
    return std::make_shared<Placement>(best, t.contexts[best]->get_executor(), &t.load[best]);
}

size_t connections_on(size_t i) {
    auto& t = threads();
    if (i >= t.contexts.size()) return 0;
    return t.load[i].load(std::memory_order_relaxed);
}

void spawn(asio::awaitable<void> aw) { asio::co_spawn(io(), std::move(aw), report_escape); }

void spawn_on(const asio::any_io_executor& ex, asio::awaitable<void> aw) {
    asio::co_spawn(ex, std::move(aw), report_escape);
}

}  // namespace base
