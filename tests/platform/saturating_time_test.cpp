// Time sums and differences stop at the ends of the 64-bit range, and are exact inside it.
#include <gtest/gtest.h>

#include "kb/platform/saturating_time.h"

using kb::platform::AddTimes;
using kb::platform::SubtractTimes;
using kb::platform::TIME_MAX;
using kb::platform::TIME_MIN;

// Runs each pair of operands through both AddTimes and SubtractTimes, with rows on either side of
// each limit. The subtraction that just fits is -1 - TIME_MIN, which is exactly TIME_MAX; 0 -
// TIME_MIN would be one more, so it stops there too.
TEST(SaturatingTime, SumsAndDifferencesStopAtTheEnds) {
  const struct {
    int64_t a, b, sum, difference;
  } rows[] = {
      {0, 0, 0, 0},
      {333333, 333333, 666666, 0},
      {-5, 3, -2, -8},
      {TIME_MAX, 0, TIME_MAX, TIME_MAX},
      {TIME_MAX, 1, TIME_MAX, TIME_MAX - 1},
      {TIME_MAX - 1, 1, TIME_MAX, TIME_MAX - 2},
      {TIME_MAX - 1, 2, TIME_MAX, TIME_MAX - 3},
      {TIME_MAX, TIME_MAX, TIME_MAX, 0},
      {TIME_MAX, -1, TIME_MAX - 1, TIME_MAX},
      {TIME_MAX, TIME_MIN, -1, TIME_MAX},
      {TIME_MIN, 0, TIME_MIN, TIME_MIN},
      {TIME_MIN, -1, TIME_MIN, TIME_MIN + 1},
      {TIME_MIN + 1, -1, TIME_MIN, TIME_MIN + 2},
      {TIME_MIN + 1, -2, TIME_MIN, TIME_MIN + 3},
      {TIME_MIN, 1, TIME_MIN + 1, TIME_MIN},
      {TIME_MIN, TIME_MIN, TIME_MIN, 0},
      {TIME_MIN, TIME_MAX, -1, TIME_MIN},
      {0, TIME_MIN, TIME_MIN, TIME_MAX},
      {-1, TIME_MIN, TIME_MIN, TIME_MAX},
      {1, TIME_MAX, TIME_MAX, TIME_MIN + 2},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(AddTimes(r.a, r.b), r.sum) << r.a << " + " << r.b;
    EXPECT_EQ(SubtractTimes(r.a, r.b), r.difference) << r.a << " - " << r.b;
  }
  // Evaluated while compiling, where a signed overflow is an error, so the limit has to be found
  // without first forming an int64_t sum that wraps.
  static_assert(AddTimes(TIME_MAX, 1) == TIME_MAX, "usable in constant expressions");
}
