#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace norvane::bench {

// Prints, after the runs, the time of our benchmark as a ratio to the baseline measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter(std::string baseline, std::string ours, std::string label, double target)
        : baseline_(std::move(baseline)), ours_(std::move(ours)), label_(std::move(label)), target_(target) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_name.function_name == baseline_) baselineTime_ = run.GetAdjustedRealTime();
            if (run.run_name.function_name == ours_) oursTime_ = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (baselineTime_ > 0 && oursTime_ > 0) {
            std::printf("%s: %.3f (target at most %.2f)\n", label_.c_str(), oursTime_ / baselineTime_,
                        target_);
        }
    }

  private:
    std::string baseline_;
    std::string ours_;
    std::string label_;
    double target_;
    double baselineTime_ = 0;
    double oursTime_ = 0;
};

}  // namespace norvane::bench
