// Sums and differences of 64-bit times (REFERENCE_TIME, 100-ns units) that stop at the ends of the
// range instead of wrapping: durations, offsets and stamps come from callers and peers.
#pragma once

#include <cstdint>
#include <limits>

namespace kb::platform {

inline constexpr int64_t TIME_MAX = std::numeric_limits<int64_t>::max();
inline constexpr int64_t TIME_MIN = std::numeric_limits<int64_t>::min();

constexpr int64_t AddTimes(int64_t a, int64_t b) {
  if (b > 0 && a > TIME_MAX - b) return TIME_MAX;
  if (b < 0 && a < TIME_MIN - b) return TIME_MIN;
  return a + b;
}

constexpr int64_t SubtractTimes(int64_t a, int64_t b) {
  if (b < 0 && a > TIME_MAX + b) return TIME_MAX;
  if (b > 0 && a < TIME_MIN + b) return TIME_MIN;
  return a - b;
}

}  // namespace kb::platform
