/*
 * Reduces repetition samples to median, minimum and maximum, and collects the result as text
 * lines. Info, figures and failures wait in separate lists until Finish prints them in that order,
 * after the benchmarks' own console output. The failure list alone decides the exit code.
 */
#include "kb/bench/harness.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace kb::bench {

Spread Summarize(std::vector<double> samples) {
  Spread s;
  s.n = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const size_t mid = samples.size() / 2;
  // Sorted 1, 2, 4, 9 has mid 2 and gives (2 + 4) / 2 = 3; with three samples mid is 1, the middle
  // one.
  s.median = samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  // Stops at the shorter list: {2, 3, 8} over {1, 0} looks at two pairs, drops the second and
  // returns {2}.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (b[i] != 0) r.push_back(a[i] / b[i]);
  }
  return r;
}

std::vector<double> Scaled(std::vector<double> samples, double factor) {
  for (double& v : samples) v *= factor;
  return samples;
}

std::vector<double> Inverted(const std::vector<double>& samples) {
  std::vector<double> r;
  for (double v : samples) {
    if (v != 0) r.push_back(1 / v);
  }
  return r;
}

namespace {
// The 1-minute load average as the kernel reports it ("?" where there is none to read).
std::string LoadAverage() {
  char buf[64] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  // Reads up to the first blank, which is the 1-minute field; 63 characters leave room for the
  // terminator.
  const bool read = std::fscanf(f, "%63s", buf) == 1;
  std::fclose(f);
  return read ? buf : "?";
}
}  // namespace

// The load is read during construction, so the report has to exist before the benchmarks run.
Report::Report() : loadAtStart_(LoadAverage()) {}

void Report::Info(const std::string& text) { info_.push_back("bench-info: " + text); }

void Report::Figure(const std::string& name, const std::vector<double>& samples, const std::string& path,
                    const char* format) {
  const Spread s = Summarize(samples);
  if (s.n == 0) {
    // Also reached when Ratios dropped every pair; the name then makes the program exit with 1.
    Fail(name, "no measurement");
    return;
  }
  char value[3][64];
  // The format must consume exactly one double; text beyond 63 characters is cut off.
  std::snprintf(value[0], sizeof value[0], format, s.median);
  std::snprintf(value[1], sizeof value[1], format, s.min);
  std::snprintf(value[2], sizeof value[2], format, s.max);
  figures_.push_back("bench: " + name + " " + value[0] + " min " + value[1] + " max " + value[2] + " n " +
                     std::to_string(s.n) + " path " + path);
}

void Report::Fail(const std::string& name, const std::string& what) {
  failures_.push_back("bench-failed: " + name + " " + what);
}

int Report::Finish() {
  std::printf(
      "bench-info: each figure is the median of n repetitions, min and max beside it. Ratios: *_vs_memcpy and "
      "*_vs_libyuv are our time over theirs (lower is better, below 1 ours is faster); *_vs_reference is the "
      "reference's time over ours (higher is better: the speed-up)\n");
  // The second load is read here, so call this once the measuring is over.
  std::printf("bench-info: load average %s at the start, %s at the end, on %u CPUs (other work on the machine moves "
              "every figure)\n",
              loadAtStart_.c_str(), LoadAverage().c_str(), std::thread::hardware_concurrency());
  for (const std::string& l : info_) std::printf("%s\n", l.c_str());
  for (const std::string& l : figures_) std::printf("%s\n", l.c_str());
  for (const std::string& l : failures_) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
  return failures_.empty() ? 0 : 1;
}

}  // namespace kb::bench
