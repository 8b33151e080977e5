// An EventLogger that keeps every event it gets, in order, so a test can
// compare them exactly (trailing line breaks and states included).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/events.h"

namespace clienttest {

struct Event {
    std::string kind;   // "Log" or "Error"
    std::string state;  // Log only
    std::string message;
    bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    os << e.kind << "(";
    if (e.kind == "Log") os << '"' << e.state << "\", ";
    os << '"';
    for (char c : e.message) {
        if (c == '\n') os << "\\n";
        else os << c;
    }
    return os << "\")";
}

inline Event log(std::string state, std::string message) { return {"Log", std::move(state), std::move(message)}; }
inline Event error(std::string message) { return {"Error", "", std::move(message)}; }

class Recorder : public client::EventLogger {
public:
    void log(const std::string& state, const std::string& message) override { add({"Log", state, message}); }
    void error(const std::string& message) override { add({"Error", "", message}); }

    std::vector<Event> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    // Takes the events so far, leaving none behind.
    std::vector<Event> take() {
        std::lock_guard lk(mu_);
        return std::exchange(events_, {});
    }
    // Waits until `e` has arrived `times` times.
    bool wait_for(const Event& e, size_t times, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(
            lk, limit, [&] { return static_cast<size_t>(std::count(events_.begin(), events_.end(), e)) >= times; });
    }

private:
    void add(Event e) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

}  // namespace clienttest
