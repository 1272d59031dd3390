// A console reporter that also prints throughput ratios between benchmarks of the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace movra::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Each pair: (numerator, denominator) benchmark names, e.g. {"BM_Pipe/1500",
  // "BM_SocketPair/1500"}.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the benchmark; otherwise its one run.
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        rates_[name] = it->second.value;
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
        rates_[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nThroughput ratios (same run):\n";
    for (const auto& [num, den] : pairs_) {
      auto n = rates_.find(num), d = rates_.find(den);
      if (n == rates_.end() || d == rates_.end() || d->second == 0) continue;
      char line[256];
      snprintf(line, sizeof(line), "  %-40s / %-40s = %6.2f  (%.0f vs %.0f MiB/s)\n", num.c_str(),
               den.c_str(), n->second / d->second, n->second / (1 << 20), d->second / (1 << 20));
      out << line;
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> rates_;
  std::map<std::string, bool> medians_;
};

}  // namespace movra::bench
