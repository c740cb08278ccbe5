// The one-pass routines against the two routines they fuse: the same bytes everywhere, including
// the pitch padding and the bytes around the frame, at sizes across the window's edges.
#include "kb/convert/fused.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <random>
#include <vector>

#include "kb/convert/convert.h"

namespace {

// Each size goes through the chain and through the single call on the same random source, and the
// two outputs must match in full. The fixed seed yields the same bytes on each run, so a failure
// can be reproduced.
TEST(FusedConvert, YUY2ToRGB24GivesTheBytesOfTheTwoStepChain) {
  std::mt19937 rng(7);
  // Widths lie just below, at and just above 256 and 2048. The odd ones (255, 513, 2047, 4097) end
  // a row on half a pixel pair, and a rowPixels above the width leaves padding to check.
  const struct {
    int width, height, rowPixels;
  } sizes[] = {{2, 1, 2}, {4, 2, 4}, {6, 3, 8}, {255, 2, 255}, {256, 2, 256}, {258, 3, 260},
               {513, 2, 516}, {640, 4, 640}, {1920, 3, 1920}, {1000, 5, 1024},
               {2047, 2, 2048}, {2048, 2, 2048}, {2050, 2, 2052}, {4097, 2, 4100}};
  for (const auto& s : sizes) {
    for (int topDown : {0, 1}) {
      // A row holds whole four-byte pairs, so an odd width rounds up: 255 pixels take 128 pairs,
      // 512 bytes.
      const size_t srcBytes = static_cast<size_t>((s.width + 1) / 2) * 4 * s.height;
      std::vector<uint8_t> src(srcBytes);
      for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
      const size_t dstBytes = static_cast<size_t>(s.rowPixels) * 3 * s.height;
      constexpr size_t kGuard = 64;
      // Both buffers start as 0xCC with 64 guard bytes at either end. Comparing the whole vectors
      // therefore also catches a write into the padding or outside the frame by one routine and
      // not the other.
      std::vector<uint8_t> chained(dstBytes + 2 * kGuard, 0xCC), fused(dstBytes + 2 * kGuard, 0xCC);
      std::vector<uint8_t> rgb32(static_cast<size_t>(s.width) * 4 * s.height + 4, 0);
      // The intermediate picture is tightly packed and in source row order; pitch and orientation
      // enter only in the second step.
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
  // Lumas 16 and 235 convert to 0 and 254, never 0xCC, so a write from this pair would show.
  const uint8_t pair[4] = {16, 128, 235, 128};
  EXPECT_EQ(kb::convert::ConvertYUY2ToRGB24(pair, untouched.data(), 2, 1, 1, 1), 0) << "a pitch below the width";
  EXPECT_EQ(kb::convert::ConvertYUY2ToRGB24(nullptr, untouched.data(), 2, 1, 2, 1), 0);
  EXPECT_EQ(kb::convert::ConvertYUY2ToRGB24(pair, untouched.data(), 0, 1, 2, 1), 0);
  // The refused calls return 0 just as a successful one does, so only the unchanged buffer tells
  // that nothing was written.
  EXPECT_EQ(untouched, before);
}

TEST(FusedConvert, TheWritesWithACopyGiveTheWriteAndTheCopy) {
  // Band edges (16 rows), both orientations, a wider pitch, and copies shorter than the frame,
  // ending inside a band, equal to it, and longer (the writer's claim may exceed its rows).
  struct Kind {
    const char* name;
    int bytesPerPixel;
    // Both signatures carry topDown so that one loop can drive either kind; the mirror lambdas
    // ignore it.
    std::function<void(const uint8_t*, uint8_t*, int, int, int, int)> alone;
    std::function<void(const uint8_t*, uint8_t*, int, int, int, int, uint8_t*, size_t)> withCopy;
  };
  const Kind kinds[] = {
      {"RGB24", 3,
       [](const uint8_t* s, uint8_t* d, int w, int h, int p, int t) { kb::convert::ConvertYUY2ToRGB24(s, d, w, h, p, t); },
       kb::convert::ConvertYUY2ToRGB24WithCopy},
      {"mirror", 2, [](const uint8_t* s, uint8_t* d, int w, int h, int p, int) { kb::convert::FlipYUY2(s, d, w, h, p, 1); },
       [](const uint8_t* s, uint8_t* d, int w, int h, int p, int, uint8_t* c, size_t n) {
         // This call takes no orientation, so for the mirror the two topDown passes differ only in
         // their random source bytes.
         kb::convert::FlipYUY2WithCopy(s, d, w, h, p, c, n);
       }},
  };
  std::mt19937 rng(13);
  // Heights 15, 16 and 17 straddle one band; 33 leaves a single row after two bands, and 40 leaves
  // half a band.
  const struct {
    int width, height, rowPixels;
  } sizes[] = {{2, 1, 2}, {6, 15, 8}, {64, 16, 64}, {640, 17, 640}, {34, 33, 36}, {1920, 40, 1920}};
  for (const Kind& k : kinds) {
    for (const auto& s : sizes) {
      const size_t frameBytes = static_cast<size_t>((s.width + 1) / 2) * 4 * s.height;
      // The second size ends inside a row: for 1920x40 the frame is 153600 bytes, and 51201 is 13
      // rows of 3840 plus 1281 bytes, still in the first band.
      for (size_t copyBytes : {size_t{0}, frameBytes / 3 + 1, frameBytes, frameBytes + 4099}) {
        for (int topDown : {0, 1}) {
          // The longest copy reads 4099 bytes beyond the frame, so the source must be as long as
          // the larger of the two.
          std::vector<uint8_t> src(std::max(frameBytes, copyBytes));
          for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
          constexpr size_t kGuard = 64;
          const size_t dstBytes = static_cast<size_t>(s.rowPixels) * k.bytesPerPixel * s.height;
          std::vector<uint8_t> outAlone(dstBytes + 2 * kGuard, 0xCC), outBoth(outAlone);
          std::vector<uint8_t> copyAlone(copyBytes + 2 * kGuard, 0xCC), copyBoth(copyAlone);
          k.alone(src.data(), outAlone.data() + kGuard, s.width, s.height, s.rowPixels, topDown);
          // For a copy of zero bytes the expected buffer stays all 0xCC, so the combined call must
          // leave its own alone as well.
          if (copyBytes != 0) std::memcpy(copyAlone.data() + kGuard, src.data(), copyBytes);
          k.withCopy(src.data(), outBoth.data() + kGuard, s.width, s.height, s.rowPixels, topDown,
                     copyBoth.data() + kGuard, copyBytes);
          const std::string what = std::string(k.name) + " " + std::to_string(s.width) + "x" +
                                   std::to_string(s.height) + " pitch " + std::to_string(s.rowPixels) + " topDown " +
                                   std::to_string(topDown) + " copy " + std::to_string(copyBytes);
          EXPECT_EQ(outBoth, outAlone) << what;
          EXPECT_EQ(copyBoth, copyAlone) << what;
        }
      }
    }
    // No valid write (a pitch below the width): the copy alone, and the image untouched.
    const std::vector<uint8_t> src = {16, 128, 235, 128, 1, 2, 3, 4};
    std::vector<uint8_t> image(16, 0xCC), copy(8, 0);
    // The copy length of 8 exceeds the 4-byte frame, and all 8 must arrive although the image is
    // refused. The source has no zero byte, so each one left unwritten in the zeroed copy would
    // show.
    k.withCopy(src.data(), image.data(), 2, 1, 1, 1, copy.data(), copy.size());
    EXPECT_EQ(image, std::vector<uint8_t>(16, 0xCC)) << k.name;
    EXPECT_EQ(copy, src) << k.name;
  }
}

TEST(FusedConvert, YUY2ScaledToRGB32GivesTheBytesOfConversionThenScale) {
  std::mt19937 rng(11);
  // srcRows below srcHeight stands for a source with rows missing at the bottom, down to none at
  // all. Going from 2 to 4096 columns tests the clamp: the step is 131072 / 4096 + 1 = 33, so from
  // column 3972 on it would reach source column 2 of 2.
  const struct {
    int srcWidth, srcHeight, srcRows, dstWidth, dstHeight;
  } cases[] = {{1920, 1080, 1080, 1280, 720}, {1920, 1080, 1080, 640, 480}, {640, 480, 480, 1920, 1080},
               {641, 7, 7, 320, 3},         {5, 4, 4, 9, 11},             {3, 3, 3, 1, 1},
               {1280, 720, 700, 640, 360},  {8, 6, 0, 4, 3},               {2, 1, 1, 4096, 2},
               {640, 4, 4, 640, 4},         {5, 6, 4, 5, 6},               {7, 3, 3, 7, 9}};
  for (const auto& c : cases) {
    const size_t pitch = static_cast<size_t>((c.srcWidth + 1) / 2) * 4;
    // The rows from srcRows on hold random bytes too, so a fused scale that read them instead of
    // giving black would differ from the chain.
    std::vector<uint8_t> src(pitch * c.srcHeight + 4);
    for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
    // The chain as the camera ran it: the rows it had converted, black below them, then the scale.
    std::vector<uint8_t> rgb32(static_cast<size_t>(c.srcWidth) * 4 * c.srcHeight + 64, 0);
    // The converter leaves the fourth byte of a pixel alone, so it stays 0 here and the scale
    // carries that 0 along. The fused routine must write it too, or 0xCC would remain.
    if (c.srcRows > 0) kb::convert::ConvertYUY2ToRGB32(src.data(), rgb32.data(), c.srcWidth, c.srcRows, c.srcWidth);
    const size_t dstBytes = static_cast<size_t>(c.dstWidth) * 4 * c.dstHeight;
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> chained(dstBytes + 2 * kGuard, 0xCC), fused(dstBytes + 2 * kGuard, 0xCC);
    kb::convert::ScaleRGB32(rgb32.data(), chained.data() + kGuard, c.srcWidth, c.srcHeight, c.dstWidth, c.dstHeight);
    kb::convert::ScaleYUY2ToRGB32(src.data(), c.srcRows, fused.data() + kGuard, c.srcWidth, c.srcHeight, c.dstWidth,
                                  c.dstHeight);
    EXPECT_EQ(fused, chained) << c.srcWidth << "x" << c.srcHeight << " (" << c.srcRows << " rows) to " << c.dstWidth
                              << "x" << c.dstHeight;
    // With the rows copied into a sample band by band: the same scale, and the rows of the copy
    // after it, in both orientations and at a wider pitch.
    for (int topDown : {0, 1}) {
      // The wider pitch leaves 12 bytes after each row, which must keep their 0xCC.
      for (int rowPixels : {c.dstWidth, c.dstWidth + 3}) {
        const size_t rowsBytes = static_cast<size_t>(rowPixels) * 4 * c.dstHeight;
        std::vector<uint8_t> rowsAlone(rowsBytes + 2 * kGuard, 0xCC), rowsBoth(rowsAlone);
        // The expected rows are taken from the fused picture, which the comparison above has
        // already held against the chain.
        kb::convert::CopyRGB32Rows(fused.data() + kGuard, rowsAlone.data() + kGuard, c.dstWidth, c.dstHeight, rowPixels,
                                   topDown);
        std::vector<uint8_t> scaled(dstBytes + 2 * kGuard, 0xCC);
        kb::convert::ScaleYUY2ToRGB32WithRows(src.data(), c.srcRows, scaled.data() + kGuard, c.srcWidth, c.srcHeight,
                                              c.dstWidth, c.dstHeight, rowsBoth.data() + kGuard, rowPixels, topDown);
        EXPECT_EQ(scaled, fused) << c.dstWidth << "x" << c.dstHeight << " topDown " << topDown;
        EXPECT_EQ(rowsBoth, rowsAlone) << c.dstWidth << "x" << c.dstHeight << " pitch " << rowPixels << " topDown "
                                       << topDown;
        // The rows alone, through the two-band scratch: the same rows, and nothing past the scratch.
        std::vector<uint8_t> rowsOnly(rowsBytes + 2 * kGuard, 0xCC);
        // The scratch size depends on the destination width alone, whatever the height.
        const size_t scratchBytes = kb::convert::ScaleRowsScratchBytes(c.dstWidth);
        std::vector<uint8_t> scratch(scratchBytes + 2 * kGuard, 0xCC);
        kb::convert::ScaleYUY2ToRGB32Rows(src.data(), c.srcRows, c.srcWidth, c.srcHeight, c.dstWidth, c.dstHeight,
                                          rowsOnly.data() + kGuard, rowPixels, topDown, scratch.data() + kGuard);
        EXPECT_EQ(rowsOnly, rowsAlone) << c.dstWidth << "x" << c.dstHeight << " pitch " << rowPixels << " topDown "
                                       << topDown << " through the scratch";
        // What ends up inside the scratch is left open; only the guards on both sides must
        // survive. ASSERT stops the test at the first damaged byte.
        for (size_t g = 0; g < kGuard; ++g) {
          ASSERT_EQ(scratch[g], 0xCC);
          ASSERT_EQ(scratch[kGuard + scratchBytes + g], 0xCC);
        }
      }
    }
  }
  std::vector<uint8_t> untouched(16, 0xCC);
  const std::vector<uint8_t> before = untouched;
  const uint8_t pair[4] = {16, 128, 235, 128};
  // Apart from the null source this is a valid 2x1 to 2x1 scale, and the next call fails only by
  // its destination width of 0.
  kb::convert::ScaleYUY2ToRGB32(nullptr, 1, untouched.data(), 2, 1, 2, 1);
  kb::convert::ScaleYUY2ToRGB32(pair, 1, untouched.data(), 2, 1, 0, 1);
  EXPECT_EQ(untouched, before);
}

}  // namespace
