// The tables: per figure, each side's median and range over the pairs, the
// right side's ratio to the left side in every pair, and the goal beside.
#pragma once

#include <string>
#include <vector>

namespace wholebench {

struct Row {
    // A goal on the ratio right/left, or on the right side's median itself.
    enum class Goal { kNone, kAtLeast, kAtMost, kValueAtLeast, kValueAtMost, kValueBelow };

    std::string figure;
    std::string unit;
    int precision = 1;
    Goal goal = Goal::kNone;
    double goal_ratio = 0;
    std::vector<double> left, right;  // one value per pair, same order
};

struct Summary {
    double median = 0, min = 0, max = 0;
};
Summary summarize(const std::vector<double>& v);

// right / left in each pair that has both values and a left value other than 0.
std::vector<double> ratios(const Row& r);

// The goal column: ">= 1.2x", "<= 0.3x", ">= 80000", or "".
std::string goal_text(const Row& r);
// "yes" or "no" for rows with a goal, "" otherwise.
std::string goal_met(const Row& r);

std::string render_table(const std::vector<Row>& rows, const std::string& left, const std::string& right);

}  // namespace wholebench
