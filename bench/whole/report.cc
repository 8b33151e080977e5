/*
 * Turns paired measurements into an aligned text table with medians, ranges, ratios and a verdict
 * per goal. render_table first makes eight text cells for each measured row, then takes column
 * widths over all lines including the header, and only then pads and joins them. Ratio goals are
 * judged on the median of the per-pair ratios, not on the ratio of the two medians; value goals
 * use the right side's median alone.
 */
#include "report.h"

#include <fmt/format.h>

#include <algorithm>

namespace wholebench {

// Sorts a copy, so the caller's pair order survives. An even count averages the middle two: {4, 1,
// 3, 2} gives 2.5. Empty input gives zeros, so callers test for it first.
Summary summarize(const std::vector<double>& v) {
    if (v.empty()) return {};
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    size_t n = s.size();
    double median = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    return {median, s.front(), s.back()};
}

std::vector<double> ratios(const Row& r) {
    std::vector<double> out;
    // Values without a partner are left out. As pairs with a left value of 0 are skipped too, an
    // index in the result need not be the pair's index.
    size_t n = std::min(r.left.size(), r.right.size());
    for (size_t i = 0; i < n; i++) {
        if (r.left[i] != 0) out.push_back(r.right[i] / r.left[i]);
    }
    return out;
}

std::string goal_text(const Row& r) {
    switch (r.goal) {
        // Rounded for display only; goal_met compares with the full goal_ratio, so a goal of 1.47
        // shows as 1.5x.
        case Row::Goal::kAtLeast: return fmt::format(">= {:.1f}x", r.goal_ratio);
        case Row::Goal::kAtMost: return fmt::format("<= {:.1f}x", r.goal_ratio);
        case Row::Goal::kValueAtLeast: return fmt::format(">= {:g}", r.goal_ratio);
        case Row::Goal::kValueAtMost: return fmt::format("<= {:g}", r.goal_ratio);
        case Row::Goal::kValueBelow: return fmt::format("< {:g}", r.goal_ratio);
        case Row::Goal::kNone: break;
    }
    return "";
}

std::string goal_met(const Row& r) {
    const bool on_value = r.goal == Row::Goal::kValueAtLeast || r.goal == Row::Goal::kValueAtMost ||
                          r.goal == Row::Goal::kValueBelow;
    const std::vector<double> measured = on_value ? r.right : ratios(r);
    if (r.goal == Row::Goal::kNone || measured.empty()) return "";
    double m = summarize(measured).median;
    bool at_least = r.goal == Row::Goal::kAtLeast || r.goal == Row::Goal::kValueAtLeast;
    // Only kValueBelow is strict: a median of 5 against a goal of 5 passes as "at most" but fails
    // as "below".
    bool met = at_least ? m >= r.goal_ratio : r.goal == Row::Goal::kValueBelow ? m < r.goal_ratio : m <= r.goal_ratio;
    return met ? "yes" : "no";
}

namespace {

std::string spread(const std::vector<double>& v, int precision) {
    if (v.empty()) return "-";
    auto s = summarize(v);
    // With precision 1, {1, 2, 4} becomes "2.0 [1.0-4.0]".
    return fmt::format("{:.{}f} [{:.{}f}-{:.{}f}]", s.median, precision, s.min, precision, s.max, precision);
}

std::string ratio_list(const std::vector<double>& rs) {
    std::string out;
    for (double r : rs) out += fmt::format("{}{:.2f}", out.empty() ? "" : " ", r);
    return out.empty() ? "-" : out;
}

}  // namespace

std::string render_table(const std::vector<Row>& rows, const std::string& left, const std::string& right) {
    struct Cells {
        std::string c[8];
    };
    std::vector<Cells> lines;
    lines.push_back({{"figure", "unit", left + " median [min-max]", right + " median [min-max]",
                      right + "/" + left + " per pair", "ratio median", "goal", "met"}});
    for (const auto& r : rows) {
        if (r.left.empty() && r.right.empty()) continue;  // not measured in this run
        auto rs = ratios(r);
        lines.push_back({{r.figure, r.unit, spread(r.left, r.precision), spread(r.right, r.precision), ratio_list(rs),
                          rs.empty() ? "-" : fmt::format("{:.2f}", summarize(rs).median), goal_text(r), goal_met(r)}});
    }
    size_t width[8] = {};
    for (const auto& l : lines) {
        for (int i = 0; i < 8; i++) width[i] = std::max(width[i], l.c[i].size());
    }
    std::string out;
    for (size_t n = 0; n < lines.size(); n++) {
        std::string line;
        for (int i = 0; i < 8; i++) line += fmt::format("{:<{}}  ", lines[n].c[i], width[i]);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
        if (n == 0) {
            size_t total = 0;
            // Each column takes its width plus a gap of two, and the last gap is dropped: widths 6
            // and 4 give a rule of 12 dashes.
            for (size_t w : width) total += w + 2;
            out += std::string(total - 2, '-') + "\n";
        }
    }
    return out;
}

}  // namespace wholebench
