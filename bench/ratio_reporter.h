/*
 * Extends the console output of Google Benchmark with ratios between pairs of benchmarks. As
 * results come in, ReportRuns stores the times of the named benchmarks in ratios_; Finalize,
 * called once the runs are over, divides them. A pair of 2.0 and 2.5 prints as 1.250.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace norvane::bench {

// Prints, after the runs, the time of our benchmark as a ratio to the baseline measured in the same run; with
// repetitions, of their medians. A ratio whose target is 0 is printed without one.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    struct Ratio {
        std::string baseline;
        std::string ours;
        std::string label;
        double target;
        double baselineTime = 0;
        double oursTime = 0;
    };

    RatioReporter(std::string baseline, std::string ours, std::string label, double target)
        : ratios_{{std::move(baseline), std::move(ours), std::move(label), target}} {}
    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            // Mean and deviation are passed over, while plain runs are kept; a later match
            // overwrites an earlier one.
            if (aggregate && run.aggregate_name != "median") continue;
            for (Ratio& ratio : ratios_) {
                // Each time is in its benchmark's own unit, so both sides of a pair must be
                // registered with the same one.
                if (run.run_name.function_name == ratio.baseline)
                    ratio.baselineTime = run.GetAdjustedRealTime();
                if (run.run_name.function_name == ratio.ours) ratio.oursTime = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Ratio& ratio : ratios_) {
            // A time still at 0 means that its benchmark did not run, for example under a filter;
            // skipping it also avoids dividing by zero.
            if (ratio.baselineTime <= 0 || ratio.oursTime <= 0) continue;
            if (ratio.target > 0) {
                std::printf("%s: %.3f (target at most %.2f)\n", ratio.label.c_str(),
                            ratio.oursTime / ratio.baselineTime, ratio.target);
            } else {
                std::printf("%s: %.3f\n", ratio.label.c_str(), ratio.oursTime / ratio.baselineTime);
            }
        }
    }

  private:
    std::vector<Ratio> ratios_;
};

}  // namespace norvane::bench
