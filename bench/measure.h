// Rounds of a benchmark row: the client path and its baseline, measured in the
// same process and run, alternated (client first in even rounds, baseline
// first in odd ones) so that a shift in the machine's load falls on both.
// Each side of a round gives its time per operation; the row keeps every
// round's pair and reports medians, the median of the round ratios and their
// spread (min..max).
//
// A side that cannot finish (a peer that never answers, a connection that
// failed) reports a negative time; the row then carries the reason and no
// figures. Nothing here judges a figure: targets are printed, never enforced.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double NanosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The outcome of one side of one round: nanoseconds per operation, or a
// failure with its reason.
struct Side {
    double nsPerOp = -1.0;
    std::string failure;
    double operations = 0;  // in the stretch

    static Side Time(double totalNs, double operations) { return Side{totalNs / operations, {}, operations}; }
    static Side Fail(std::string why) { return Side{-1.0, std::move(why), 0}; }
    bool ok() const { return failure.empty() && nsPerOp >= 0.0; }
};

struct RowResult {
    // A row's description, before any round has run.
    static RowResult Meta(std::string name, std::string baseline, std::string unit, double targetRatio) {
        RowResult row;
        row.name = std::move(name);
        row.baseline = std::move(baseline);
        row.unit = std::move(unit);
        row.targetRatio = targetRatio;
        return row;
    }

    std::string name;      // what the client does
    std::string baseline;  // what the baseline does
    std::string target;    // e.g. "<= 1.11", or "" when the row has none
    double targetRatio = 0.0;  // the largest ratio that meets the target; 0: none
    std::string unit = "msg";  // what one operation is
    std::vector<double> client, base, ratio;  // per round
    std::string failure;

    static double Median(std::vector<double> values) {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    }
    double clientMedian() const { return Median(client); }
    double baseMedian() const { return Median(base); }
    double ratioMedian() const { return Median(ratio); }
    double ratioMin() const { return *std::min_element(ratio.begin(), ratio.end()); }
    double ratioMax() const { return *std::max_element(ratio.begin(), ratio.end()); }
};

struct RoundPlan {
    int rounds = 5;
    int warmups = 1;  // unrecorded pairs before the rounds
};

// Runs rows that share their rounds: each side of a round is one stretch
// that gives one figure for every row (a flood timed to its last request
// sent and to its last request read). Warm-up pairs first, then
// `plan.rounds` alternated pairs; a failure of any side ends every row.
inline void RunRows(std::vector<RowResult>& rows, const RoundPlan& plan,
                    const std::function<std::vector<Side>()>& client,
                    const std::function<std::vector<Side>()>& baseline) {
    auto fail = [&](const std::string& why) {
        for (RowResult& row : rows) {
            row.failure = why;
            row.client.clear();
            row.base.clear();
            row.ratio.clear();
        }
    };
    auto first = [](const std::vector<Side>& sides) {
        for (const Side& side : sides)
            if (!side.ok()) return side;
        return Side::Time(1.0, 1.0);
    };
    for (int i = 0; i < plan.warmups + plan.rounds; ++i) {
        std::vector<Side> c, b;
        if (i % 2 == 0) {
            c = client();
            if (first(c).ok()) b = baseline();
        } else {
            b = baseline();
            if (first(b).ok()) c = client();
        }
        if (c.size() != rows.size() || b.size() != rows.size() || !first(c).ok() || !first(b).ok()) {
            const Side cf = c.size() == rows.size() ? first(c) : Side::Fail("");
            const Side bf = b.size() == rows.size() ? first(b) : Side::Fail("");
            fail(!cf.failure.empty() ? "client: " + cf.failure
                 : !bf.failure.empty() ? "baseline: " + bf.failure
                                       : "no figure");
            return;
        }
        if (i < plan.warmups) continue;
        for (size_t r = 0; r < rows.size(); ++r) {
            rows[r].client.push_back(c[r].nsPerOp);
            rows[r].base.push_back(b[r].nsPerOp);
            rows[r].ratio.push_back(c[r].nsPerOp / b[r].nsPerOp);
        }
    }
}

// "12.3 us", "845 ns": per-operation times in a readable unit.
inline std::string FormatTime(double ns) {
    char text[32];
    if (ns >= 1e6)
        std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    else if (ns >= 1e4)
        std::snprintf(text, sizeof text, "%.1f us", ns / 1e3);
    else if (ns >= 1e3)
        std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f ns", ns);
    return text;
}

}  // namespace bench
