// Benchmark figures that carry their spread. Every figure is the median of several repetitions,
// printed as
//   bench: <name> <median> min <min> max <max> n <repetitions> path <cpu path>
// (tools read the first three fields). A benchmark whose work failed prints
//   bench-failed: <name> <what failed>
// and no figure, and the program exits non-zero. Lines "bench-info: ..." say how to read the rest.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kb::bench {

struct Spread {
  double median = 0, min = 0, max = 0;
  size_t n = 0;
};
// The median of an even count is the mean of the middle two. Empty input gives n == 0.
Spread Summarize(std::vector<double> samples);

// Element-wise a[i] / b[i] over the pairs both have (repetition i of one over repetition i of the
// other); pairs with a zero denominator are left out.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b);
std::vector<double> Scaled(std::vector<double> samples, double factor);
// 1 / x of each sample (seconds per frame into frames a second); zeros are left out.
std::vector<double> Inverted(const std::vector<double>& samples);

class Report {
 public:
  // Notes the machine's load when the program starts; Finish prints it beside the load at the end.
  Report();
  void Info(const std::string& text);
  // A figure from its repetitions; format is the printf format of one value.
  void Figure(const std::string& name, const std::vector<double>& samples, const std::string& path,
              const char* format = "%.3f");
  void Fail(const std::string& name, const std::string& what);
  bool Failed() const { return !failures_.empty(); }
  // Prints the direction of ratios, the info lines, the figures and the failures; returns the
  // program's exit code (1 when anything failed).
  int Finish();

 private:
  std::vector<std::string> info_, figures_, failures_;
  std::string loadAtStart_;
};

// The seconds per iteration of each registered Google Benchmark, one entry per repetition, by
// benchmark name; benchmarks that reported an error are in `errors` instead.
struct Timings {
  std::map<std::string, std::vector<double>> seconds;
  std::map<std::string, std::string> errors;
};

// Runs the registered benchmarks. Unless the command line says otherwise, each runs `repetitions`
// times, interleaved in random order so that a moment of load on a shared machine spreads over
// all of them instead of deciding one, for at least `minSeconds` a repetition.
Timings RunBenchmarks(int argc, char** argv, int repetitions, double minSeconds);

// Adds every benchmark error of `timings` to the report as a failure.
void FailErrors(const Timings& timings, Report& report);

}  // namespace kb::bench
