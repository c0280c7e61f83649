// The console reporter of the benches: keeps the time per iteration of every benchmark and lets a bench
// print the ratio of a path to its baseline at the end of the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // With --benchmark_repetitions, the median of the repetitions; else the one run.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                perIteration_[name] = run.GetAdjustedRealTime();
                medians_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_[name]) {
                perIteration_[name] = run.GetAdjustedRealTime();
            }
        }
    }

protected:
    // Whether both were measured, so that their ratio can be printed.
    bool measured(const std::string& path, const std::string& baseline) const {
        auto p = perIteration_.find(path);
        auto b = perIteration_.find(baseline);
        return p != perIteration_.end() && b != perIteration_.end() && b->second > 0;
    }
    // One line "what  ratio", with the goal it meets or misses when goal > 0; nothing if either was not run.
    void ratio(const char* what, const std::string& path, const std::string& baseline, double goal = 0) const {
        if (!measured(path, baseline)) return;
        double r = perIteration_.at(path) / perIteration_.at(baseline);
        if (goal > 0)
            std::printf("  %-52s %8.2f  (goal <= %g: %s)\n", what, r, goal, r <= goal ? "met" : "NOT met");
        else
            std::printf("  %-52s %8.2f\n", what, r);
    }

private:
    std::map<std::string, double> perIteration_;
    std::map<std::string, bool> medians_;
};
