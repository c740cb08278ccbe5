// The one-pass routines against the two routines they fuse: the same bytes everywhere, including
// the pitch padding and the bytes around the frame, at sizes across the window's edges.
#include "kb/convert/fused.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kb/convert/convert.h"

namespace {

TEST(FusedConvert, YUY2ToRGB24GivesTheBytesOfTheTwoStepChain) {
  std::mt19937 rng(7);
  const struct {
    int width, height, rowPixels;
  } sizes[] = {{2, 1, 2}, {4, 2, 4}, {6, 3, 8}, {255, 2, 255}, {256, 2, 256}, {258, 3, 260},
               {513, 2, 516}, {640, 4, 640}, {1920, 3, 1920}, {1000, 5, 1024},
               {2047, 2, 2048}, {2048, 2, 2048}, {2050, 2, 2052}, {4097, 2, 4100}};
  for (const auto& s : sizes) {
    for (int topDown : {0, 1}) {
      const size_t srcBytes = static_cast<size_t>((s.width + 1) / 2) * 4 * s.height;
      std::vector<uint8_t> src(srcBytes);
      for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
      const size_t dstBytes = static_cast<size_t>(s.rowPixels) * 3 * s.height;
      constexpr size_t kGuard = 64;
      std::vector<uint8_t> chained(dstBytes + 2 * kGuard, 0xCC), fused(dstBytes + 2 * kGuard, 0xCC);
      std::vector<uint8_t> rgb32(static_cast<size_t>(s.width) * 4 * s.height + 4, 0);
      kb::convert::ConvertYUY2ToRGB32(src.data(), rgb32.data(), s.width, s.height, s.width);
      kb::convert::ConvertRGB32ToRGB24(rgb32.data(), chained.data() + kGuard, s.width, s.height, s.rowPixels, topDown);
      EXPECT_EQ(kb::convert::ConvertYUY2ToRGB24(src.data(), fused.data() + kGuard, s.width, s.height, s.rowPixels,
                                                topDown),
                0);
      EXPECT_EQ(fused, chained) << s.width << "x" << s.height << " pitch " << s.rowPixels << " topDown " << topDown;
    }
  }
  std::vector<uint8_t> untouched(16, 0xCC);
  const std::vector<uint8_t> before = untouched;
  const uint8_t pair[4] = {16, 128, 235, 128};
  EXPECT_EQ(kb::convert::ConvertYUY2ToRGB24(pair, untouched.data(), 2, 1, 1, 1), 0) << "a pitch below the width";
  EXPECT_EQ(kb::convert::ConvertYUY2ToRGB24(nullptr, untouched.data(), 2, 1, 2, 1), 0);
  EXPECT_EQ(kb::convert::ConvertYUY2ToRGB24(pair, untouched.data(), 0, 1, 2, 1), 0);
  EXPECT_EQ(untouched, before);
}

}  // namespace
