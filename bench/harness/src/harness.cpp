/*
 * Runs the registered Google Benchmarks and hands back their raw times per repetition. Default
 * flags are appended to a copy of the command line, then a custom reporter files each repetition
 * under its function name. Errors go to a separate map, which later becomes failures in the
 * report.
 */
#include "kb/bench/harness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kb::bench {

namespace {

// Keeps the seconds per iteration of every repetition; shows the aggregates only.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // No colour: a colour code before the first "bench:" line would hide it from the report.
  Recorder() : ConsoleReporter(OO_Tabular) {}
  Timings timings;
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.error_occurred) {
        // One message is kept per name: a later error of the same benchmark replaces the earlier
        // one.
        timings.errors[name] = r.error_message;
        shown.push_back(r);
      } else if (r.run_type == Run::RT_Iteration) {
        // Seconds whatever unit the benchmark displays: 0.5 s accumulated over 100 iterations is
        // stored as 0.005.
        if (r.iterations > 0) timings.seconds[name].push_back(r.real_accumulated_time / r.iterations);
      } else if (r.aggregate_name == "median" || r.aggregate_name == "cv") {
        shown.push_back(r);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

bool Given(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    // Compares only the flag's length, so --benchmark_min_time=2 counts as given.
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
  }
  return false;
}

}  // namespace

Timings RunBenchmarks(int argc, char** argv, int repetitions, double minSeconds) {
  std::vector<std::string> extra;
  if (!Given(argc, argv, "--benchmark_repetitions")) {
    extra.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
    extra.push_back("--benchmark_enable_random_interleaving=true");
  }
  if (!Given(argc, argv, "--benchmark_min_time")) extra.push_back("--benchmark_min_time=" + std::to_string(minSeconds));
  std::vector<char*> args(argv, argv + argc);
  // These pointers reach into the strings of extra, so extra must be complete before this loop and
  // outlive Initialize.
  for (std::string& e : extra) args.push_back(e.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  return recorder.timings;
}

void FailErrors(const Timings& timings, Report& report) {
  for (const auto& [name, what] : timings.errors) report.Fail(name, what);
}

}  // namespace kb::bench
