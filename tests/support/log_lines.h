// The lines a component logs through a callback (a SOCKS server's error_log),
// kept for the test thread to wait on and read. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class LogLines {
public:
    void add(const std::string& line) {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    // A callback that adds to this capture, which must outlive whoever calls it.
    std::function<void(const std::string&)> func() {
        return [this](const std::string& line) { add(line); };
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
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
