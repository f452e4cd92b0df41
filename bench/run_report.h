#pragma once

// Runs the registered benchmarks and keeps their results, so that a benchmark binary can
// end with a line that sets a figure beside the reference measured in the same run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qx::bench {

class RunReport : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // With repetitions, the fastest one stands under the plain name: the others were
      // slowed by the rest of the machine, not by the code.
      benchmark::BenchmarkName name = run.run_name;
      name.repetitions.clear();
      auto [it, inserted] = runs_.try_emplace(name.str(), run);
      if (!inserted && per_iteration(run) < per_iteration(it->second)) it->second = run;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool has(const std::string& name) const { return runs_.count(name) != 0; }

  // Wall-clock seconds per iteration.
  double seconds_per_iteration(const std::string& name) const {
    return per_iteration(runs_.at(name));
  }

  double counter(const std::string& name, const std::string& counter) const {
    return runs_.at(name).counters.at(counter).value;
  }

 private:
  static double per_iteration(const Run& run) {
    return run.real_accumulated_time / static_cast<double>(run.iterations);
  }

  std::map<std::string, Run> runs_;
};

// Parses the usual benchmark flags and runs everything into the report.
inline void run_all(int argc, char** argv, RunReport& report) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&report);
  benchmark::Shutdown();
}

}  // namespace qx::bench
