// The lines a component logs through a callback (a SOCKS server's error_log),
// kept for the test thread to wait on and read. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class LogLines {
public:
    void add(const std::string& line) { st_->add(line); }
    // A callback that adds to this capture. It keeps the lines alive itself:
    // a server may still log from its own thread after the test that made
    // the capture has ended.
    std::function<void(const std::string&)> func() {
        return [st = st_](const std::string& line) { st->add(line); };
    }
    // Waits until exactly `line` has been logged.
    bool wait_for(const std::string& line, std::chrono::milliseconds within = std::chrono::seconds(3)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, within, [&] {
            for (const auto& l : lines_)
                if (l == line) return true;
            return false;
        });
    }
    // Waits until `n` lines have been logged.
    bool wait_count(size_t n, std::chrono::milliseconds within = std::chrono::seconds(3)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, within, [&] { return lines_.size() >= n; });
    }
    // The first line logged, once there is one.
    std::optional<std::string> first(std::chrono::milliseconds within = std::chrono::seconds(3)) {
        if (!wait_count(1, within)) return std::nullopt;
        std::lock_guard lk(mu_);
        return lines_.front();
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Every line, indented, for a failure message.
    std::string joined() {
        std::string out;
        for (const auto& l : lines()) out += "  " + l + "\n";
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }

private:
    struct State {
        void add(const std::string& line) {
            std::lock_guard lk(mu);
            lines.push_back(line);
            cv.notify_all();
        }
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
    std::mutex& mu_ = st_->mu;
    std::condition_variable& cv_ = st_->cv;
    std::vector<std::string>& lines_ = st_->lines;
};

}  // namespace testsupport
