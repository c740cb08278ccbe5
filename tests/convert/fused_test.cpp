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

TEST(FusedConvert, YUY2ScaledToRGB32GivesTheBytesOfConversionThenScale) {
  std::mt19937 rng(11);
  const struct {
    int srcWidth, srcHeight, srcRows, dstWidth, dstHeight;
  } cases[] = {{1920, 1080, 1080, 1280, 720}, {1920, 1080, 1080, 640, 480}, {640, 480, 480, 1920, 1080},
               {641, 7, 7, 320, 3},         {5, 4, 4, 9, 11},             {3, 3, 3, 1, 1},
               {1280, 720, 700, 640, 360},  {8, 6, 0, 4, 3},               {2, 1, 1, 4096, 2},
               {640, 4, 4, 640, 4},         {5, 6, 4, 5, 6},               {7, 3, 3, 7, 9}};
  for (const auto& c : cases) {
    const size_t pitch = static_cast<size_t>((c.srcWidth + 1) / 2) * 4;
    std::vector<uint8_t> src(pitch * c.srcHeight + 4);
    for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
    // The chain as the camera ran it: the rows it had converted, black below them, then the scale.
    std::vector<uint8_t> rgb32(static_cast<size_t>(c.srcWidth) * 4 * c.srcHeight + 64, 0);
    if (c.srcRows > 0) kb::convert::ConvertYUY2ToRGB32(src.data(), rgb32.data(), c.srcWidth, c.srcRows, c.srcWidth);
    const size_t dstBytes = static_cast<size_t>(c.dstWidth) * 4 * c.dstHeight;
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> chained(dstBytes + 2 * kGuard, 0xCC), fused(dstBytes + 2 * kGuard, 0xCC);
    kb::convert::ScaleRGB32(rgb32.data(), chained.data() + kGuard, c.srcWidth, c.srcHeight, c.dstWidth, c.dstHeight);
    kb::convert::ScaleYUY2ToRGB32(src.data(), c.srcRows, fused.data() + kGuard, c.srcWidth, c.srcHeight, c.dstWidth,
                                  c.dstHeight);
    EXPECT_EQ(fused, chained) << c.srcWidth << "x" << c.srcHeight << " (" << c.srcRows << " rows) to " << c.dstWidth
                              << "x" << c.dstHeight;
  }
  std::vector<uint8_t> untouched(16, 0xCC);
  const std::vector<uint8_t> before = untouched;
  const uint8_t pair[4] = {16, 128, 235, 128};
  kb::convert::ScaleYUY2ToRGB32(nullptr, 1, untouched.data(), 2, 1, 2, 1);
  kb::convert::ScaleYUY2ToRGB32(pair, 1, untouched.data(), 2, 1, 0, 1);
  EXPECT_EQ(untouched, before);
}

}  // namespace
