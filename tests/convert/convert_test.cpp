// The converters and scalers as the source filter calls them: colours, steps, margins, layouts.
#include "kb/convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kb/tovix/loader.h"

using namespace kb::convert;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kUntouched = 0xEE;

uint32_t Pixel(const Bytes& b, size_t index) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + 4 * index, 4);
  return v;
}

// An RGB32 frame whose pixels hold their own (row, column).
Bytes IndexFrame(int width, int height) {
  Bytes b(static_cast<size_t>(width) * height * 4);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const uint32_t v = (static_cast<uint32_t>(r) << 16) | static_cast<uint32_t>(c);
      std::memcpy(b.data() + 4 * (static_cast<size_t>(r) * width + c), &v, 4);
    }
  }
  return b;
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

struct Colour {
  uint8_t y, u, v, b, g, r;
};

TEST(ConvertYUY2ToRGB32, ColourTable) {
  const Colour table[] = {
      {16, 128, 128, 0, 0, 0},        {235, 128, 128, 254, 254, 254}, {126, 128, 128, 128, 128, 128},
      {255, 128, 128, 255, 255, 255}, {0, 128, 128, 0, 0, 0},         {128, 255, 128, 255, 80, 130},
      {128, 128, 255, 130, 27, 255},
      // No channel clamped: the blue and red terms show in full, with either sign of U and V.
      {128, 160, 96, 194, 143, 79},   {128, 96, 160, 65, 116, 181},
  };
  for (const Colour& c : table) {
    const uint8_t src[4] = {c.y, c.u, c.y, c.v};
    uint8_t dst[8];
    std::memset(dst, kUntouched, sizeof dst);
    ConvertYUY2ToRGB32(src, dst, 2, 1, 2);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(dst[4 * p + 0], c.b) << "Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v);
      EXPECT_EQ(dst[4 * p + 1], c.g) << "Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v);
      EXPECT_EQ(dst[4 * p + 2], c.r) << "Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v);
      EXPECT_EQ(dst[4 * p + 3], kUntouched) << "the fourth byte is never written";
    }
  }
}

// The formula with every product and sum rounded on its own (volatile keeps the compiler from
// fusing them), clamped and truncated.
uint8_t FormulaChannel(int channel, int luma, int cb, int cr) {
  volatile double y = (luma - 16.0) * 1.164;
  volatile double u = cb - 128.0;
  volatile double v = cr - 128.0;
  volatile double x;
  if (channel == 0) {
    volatile double t = 2.018 * u;
    x = y + t;
  } else if (channel == 1) {
    volatile double t = 0.813 * v;
    volatile double w = y - t;
    volatile double s = 0.391 * u;
    x = w - s;
  } else {
    volatile double t = 1.596 * v;
    x = y + t;
  }
  double c = x;
  if (c < 0.0) c = 0.0;
  if (c > 255.0) c = 255.0;
  return static_cast<uint8_t>(static_cast<int>(c));
}

TEST(ConvertYUY2ToRGB32, FollowsTheFormulaOnEveryTriple) {
  // One row per (U, V) with every luma once.
  const int width = 256, height = 65536;
  Bytes src(static_cast<size_t>(width) * height * 2);
  for (size_t i = 0; i < src.size(); i += 4) {
    const size_t row = i / (width * 2);
    src[i] = static_cast<uint8_t>((i / 2) % 256);
    src[i + 1] = static_cast<uint8_t>(row & 0xFF);
    src[i + 2] = static_cast<uint8_t>((i / 2 + 1) % 256);
    src[i + 3] = static_cast<uint8_t>(row >> 8);
  }
  Bytes dst(static_cast<size_t>(width) * height * 4);
  ConvertYUY2ToRGB32(src.data(), dst.data(), width, height, width);
  size_t bad = 0;
  for (size_t p = 0; p < dst.size() / 4; ++p) {
    const uint8_t* pair = &src[(p / 2) * 4];
    const int luma = pair[(p & 1) * 2];
    for (int k = 0; k < 3; ++k) {
      const uint8_t want = FormulaChannel(k, luma, pair[1], pair[3]);
      if (dst[4 * p + k] != want && bad++ < 5) {
        ADD_FAILURE() << "Y " << luma << " U " << int(pair[1]) << " V " << int(pair[3]) << " channel " << k << ": "
                      << int(dst[4 * p + k]) << ", formula " << int(want);
      }
    }
  }
  EXPECT_EQ(bad, 0u);
}

TEST(ConvertYUY2ToRGB32, EachPixelItsOwnLumaRowsContiguousPitchKept) {
  // Two rows of two pairs into rows of 6 pixels: pixels 4 and 5 of each row stay as they were.
  const int width = 4, height = 2, pitch = 6;
  const uint8_t src[] = {16,  128, 235, 128, 126, 128, 255, 128,   // row 0
                         235, 128, 16,  128, 0,   128, 126, 128};  // row 1
  Bytes dst(static_cast<size_t>(pitch) * height * 4, kUntouched);
  ConvertYUY2ToRGB32(src, dst.data(), width, height, pitch);
  const uint8_t grey[2][4] = {{0, 254, 128, 255}, {254, 0, 0, 128}};
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < pitch; ++c) {
      const uint8_t* p = dst.data() + (static_cast<size_t>(r) * pitch + c) * 4;
      for (int k = 0; k < 4; ++k) {
        const uint8_t want = (c < width && k < 3) ? grey[r][c] : kUntouched;
        EXPECT_EQ(p[k], want) << "row " << r << " pixel " << c << " byte " << k;
      }
    }
  }
}

TEST(ConvertYUY2ToRGB32, OddWidthWritesOnlyTheImage) {
  // Width 3: each source row is two whole pairs; the lone pixel takes its pair's chroma and the
  // pixel that would lie past the row is not written.
  const uint8_t src[] = {16,  128, 235, 128, 126, 128, 99, 128,   // row 0: pixels 0 254 128 (99 unused)
                         235, 128, 16,  128, 255, 128, 99, 128};  // row 1: 254 0 255
  Bytes dst(3 * 2 * 4 + 4, kUntouched);
  ConvertYUY2ToRGB32(src, dst.data(), 3, 2, 3);
  const uint8_t want[6] = {0, 254, 128, 254, 0, 255};
  for (int p = 0; p < 6; ++p) {
    EXPECT_EQ(dst[4 * p], want[p]) << "pixel " << p;
    EXPECT_EQ(dst[4 * p + 3], kUntouched);
  }
  for (size_t i = 24; i < dst.size(); ++i) EXPECT_EQ(dst[i], kUntouched) << "byte " << i << " past the frame";
}

// Source column (or row) for each destination column (or row) of a stretch.
struct StepCase {
  int from, to;
  int (*expected)(int index);
};

const StepCase kStepCases[] = {
    {640, 1280, [](int c) { return c / 2; }},       // step 32769: each column twice, ends with 639
    {1280, 640, [](int c) { return 2 * c; }},       // step 131073: 0, 2, 4, ... 1278
    {1920, 1280, [](int c) { return 3 * c / 2; }},  // step 98305: 0, 1, 3, 4, 6, 7, ... 1917, 1918
    {1000, 1000, [](int c) { return c; }},          // step 65537: in place
    {65535, 65535, [](int c) { return c; }},        // still in place just below 65536
    // Step 188 would reach column 2 of 2 from destination column 698 on: the last column instead.
    {2, 700, [](int c) { return std::min((c * 188) >> 16, 1); }},
};

TEST(ScaleRGB32, ColumnStepSequences) {
  for (const StepCase& s : kStepCases) {
    const Bytes src = IndexFrame(s.from, 1);
    Bytes dst(static_cast<size_t>(s.to) * 4, kUntouched);
    ScaleRGB32(src.data(), dst.data(), s.from, 1, s.to, 1);
    int bad = 0;
    for (int c = 0; c < s.to; ++c) {
      if (Pixel(dst, c) != static_cast<uint32_t>(s.expected(c)) && bad++ < 5) {
        ADD_FAILURE() << s.from << " -> " << s.to << ": column " << c << " took " << Pixel(dst, c) << ", expected "
                      << s.expected(c);
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST(ScaleRGB32, RowStepSequences) {
  for (const StepCase& s : kStepCases) {
    if (s.from > 4000) continue;
    const Bytes src = IndexFrame(2, s.from);
    Bytes dst(static_cast<size_t>(s.to) * 3 * 4, kUntouched);
    ScaleRGB32(src.data(), dst.data(), 2, s.from, 3, s.to);
    for (int r = 0; r < s.to; ++r) {
      // Columns step from 2 to 3 as 0, 0, 1.
      for (int c = 0; c < 3; ++c) {
        const uint32_t want = (static_cast<uint32_t>(s.expected(r)) << 16) | (c == 2 ? 1u : 0u);
        ASSERT_EQ(Pixel(dst, static_cast<size_t>(r) * 3 + c), want) << s.from << " -> " << s.to << " row " << r;
      }
    }
  }
}

// Pixel pairs Y0 U Y1 V with every U below 0x80 and every V at or above it, lumas numbered.
Bytes MarkedYUY2(int width, int height) {
  Bytes b(static_cast<size_t>(width) * height * 2 + 4);  // room for the neighbour read past the end
  for (size_t i = 0; i < b.size(); i += 4) {
    b[i] = static_cast<uint8_t>(i / 2);
    b[i + 1] = static_cast<uint8_t>(0x10 + (i / 4) % 0x60);
    b[i + 2] = static_cast<uint8_t>(i / 2 + 1);
    b[i + 3] = static_cast<uint8_t>(0x90 + (i / 4) % 0x60);
  }
  return b;
}

// Whether every byte of rows [top, bottom) and columns [left, right) was written, and every
// other byte left as it was.
void ExpectArea(const Bytes& dst, int dstWidth, int dstHeight, int left, int right, int top, int bottom) {
  int bad = 0;
  for (int r = 0; r < dstHeight; ++r) {
    for (int c = 0; c < dstWidth; ++c) {
      const bool inside = r >= top && r < bottom && c >= left && c < right;
      const size_t at = (static_cast<size_t>(r) * dstWidth + c) * 2;
      const bool untouched = dst[at] == kUntouched && dst[at + 1] == kUntouched;
      if (inside == untouched && bad++ < 5) {
        ADD_FAILURE() << "pixel (" << r << ", " << c << ") " << (inside ? "not written" : "written");
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(ScaleYUY2, ExactBytesWithOddMarginAndNeighbourChroma) {
  // 4 x 1 into an 8 x 1 output with marginX 1: area 6, step 43691, source columns 0 0 1 2 2 3.
  const uint8_t src[] = {10, 0x20, 11, 0xA0, 12, 0x21, 13, 0xA1, /* past the frame: */ 99, 0x22};
  uint8_t dst[16];
  std::memset(dst, kUntouched, sizeof dst);
  ScaleYUY2(src, dst, 4, 1, 8, 1, 1, 0);
  const uint8_t want[16] = {kUntouched, kUntouched, 10, 0xA0,  // column 1 (odd) from source 0 (even): the neighbour's V
                            10,         0x20,                  // column 2 from 0: its own U
                            11,         0xA0,                  // column 3 from 1: its own V
                            12,         0x21,                  // column 4 from 2: U
                            12,         0xA1,                  // column 5 from 2: the neighbour's V
                            13,         0x22,                  // column 6 from 3: the U just past the row
                            kUntouched, kUntouched};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[i], want[i]) << "byte " << i;
}

TEST(ScaleYUY2, MarginsFillOnlyTheArea) {
  struct Case {
    int srcW, srcH, dstW, dstH, marginX, marginY;
  } cases[] = {
      {320, 240, 640, 480, 0, 0},        // no bars: the whole frame
      {1280, 720, 640, 480, 0, 60},      // first and last 60 rows untouched
      {640, 480, 1280, 720, 160, 0},     // bars left and right
      {1280, 1024, 1920, 1080, 285, 0},  // odd marginX
      {8, 5, 13, 11, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH << " margins "
                                    << c.marginX << ", " << c.marginY);
    const Bytes src = MarkedYUY2(c.srcW, c.srcH);
    Bytes dst(static_cast<size_t>(c.dstW) * c.dstH * 2, kUntouched);
    ScaleYUY2(src.data(), dst.data(), c.srcW, c.srcH, c.dstW, c.dstH, c.marginX, c.marginY);
    ExpectArea(dst, c.dstW, c.dstH, c.marginX, c.dstW - c.marginX, c.marginY, c.dstH - c.marginY);
    // U (below 0x80) on even output pixels, V on odd ones, whatever the margin's parity.
    int bad = 0;
    for (int r = c.marginY; r < c.dstH - c.marginY; ++r) {
      for (int x = c.marginX; x < c.dstW - c.marginX; ++x) {
        const uint8_t chroma = dst[(static_cast<size_t>(r) * c.dstW + x) * 2 + 1];
        if ((chroma >= 0x80) != (x % 2 == 1) && bad++ < 5) ADD_FAILURE() << "row " << r << " pixel " << x;
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST(Scalers, EmptyAreasWriteNothing) {
  const Bytes src = MarkedYUY2(8, 8);
  struct Case {
    int dstW, dstH, marginX, marginY;
  } cases[] = {{8, 8, 4, 0}, {8, 8, 0, 4}, {8, 8, 5, 1},  {8, 8, 0, 6},
               {0, 8, 0, 0}, {8, 0, 0, 0}, {-2, 8, 0, 0}, {8, 8, -1, 0}};
  for (const Case& c : cases) {
    Bytes dst(256, kUntouched);
    ScaleYUY2(src.data(), dst.data(), 8, 8, c.dstW, c.dstH, c.marginX, c.marginY);
    EXPECT_EQ(dst, Bytes(256, kUntouched)) << c.dstW << "x" << c.dstH << " margins " << c.marginX << ", " << c.marginY;
  }
  const int rgbSizes[][2] = {{0, 4}, {4, 0}, {-1, 4}, {4, -3}};
  for (const auto& s : rgbSizes) {
    Bytes dst(256, kUntouched);
    ScaleRGB32(src.data(), dst.data(), 4, 4, s[0], s[1]);
    EXPECT_EQ(dst, Bytes(256, kUntouched)) << s[0] << "x" << s[1];
  }
}

// Row `r` of the image lies in the output at row r (topDown) or height - 1 - r, rows `pitch`
// bytes apart; the bytes between the image and the pitch are untouched.
struct LayoutCase {
  int width, height, rowPixels, topDown;
};
const LayoutCase kLayouts[] = {{4, 3, 4, 0}, {4, 3, 4, 1}, {3, 2, 5, 0}, {5, 4, 8, 1}, {1, 1, 1, 0}, {7, 5, 9, 0}};

TEST(FrameConverters, RGB32AndRGB24RowsOrientationAndPitch) {
  for (const LayoutCase& l : kLayouts) {
    SCOPED_TRACE(testing::Message() << l.width << "x" << l.height << " rowPixels " << l.rowPixels << " topDown "
                                    << l.topDown);
    const Bytes src = Pattern(static_cast<size_t>(l.width) * l.height * 4, 7);
    for (int bpp : {4, 3}) {
      const size_t pitch = static_cast<size_t>(l.rowPixels) * bpp;
      Bytes dst(pitch * l.height + 16, kUntouched);
      const FrameConverter convert = bpp == 4 ? CopyRGB32Rows : ConvertRGB32ToRGB24;
      EXPECT_EQ(convert(src.data(), dst.data(), l.width, l.height, l.rowPixels, l.topDown), 0);
      Bytes want(dst.size(), kUntouched);
      for (int r = 0; r < l.height; ++r) {
        const int outRow = l.topDown ? r : l.height - 1 - r;
        for (int c = 0; c < l.width; ++c) {
          std::memcpy(&want[outRow * pitch + static_cast<size_t>(c) * bpp],
                      &src[(static_cast<size_t>(r) * l.width + c) * 4], bpp);
        }
      }
      EXPECT_EQ(dst, want) << bpp * 8 << " bit";
    }
  }
}

TEST(FrameConverters, BottomUpPutsSourceRowZeroLast) {
  const Bytes src = IndexFrame(2, 3);
  Bytes dst(3 * 2 * 4);
  CopyRGB32Rows(src.data(), dst.data(), 2, 3, 2, 0);
  EXPECT_EQ(Pixel(dst, 4), 0u);               // last row, column 0: source (0, 0)
  EXPECT_EQ(Pixel(dst, 0), (2u << 16) | 0u);  // first row: source row 2
}

TEST(FrameConverters, YV12FourByTwo) {
  const uint8_t src[] = {1, 10, 2, 20, 3, 30, 4, 40,   // row 0: Y 1 2 3 4, U 10 30, V 20 40
                         5, 11, 6, 23, 7, 33, 8, 46};  // row 1: Y 5 6 7 8, U 11 33, V 23 46
  uint8_t dst[16];
  std::memset(dst, kUntouched, sizeof dst);
  EXPECT_EQ(ConvertToYV12(src, dst, 4, 2, 4, 0), 0);
  // Y plane of 8, then V at 8, then U at 8 + 2.
  const uint8_t want[16] = {1, 2, 3, 4, 5, 6, 7, 8, 21, 43, 10, 31, kUntouched, kUntouched, kUntouched, kUntouched};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[i], want[i]) << "byte " << i;
}

TEST(FrameConverters, YV12WithPitchAndOddHeight) {
  // 6 x 3, rowPixels 8: Y rows at 0, 8, 16; V at 24 and U at 30, rows 4 bytes apart; one chroma
  // row (height / 2) of 3 samples; the third source row gives luma only.
  const Bytes src = Pattern(6 * 3 * 2, 3);
  Bytes dst(48, kUntouched);
  ConvertToYV12(src.data(), dst.data(), 6, 3, 8, 1);
  Bytes want(48, kUntouched);
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 6; ++j) want[r * 8 + j] = src[r * 12 + 2 * j];
  }
  for (int j = 0; j < 3; ++j) {
    want[30 + j] = static_cast<uint8_t>((src[4 * j + 1] + src[12 + 4 * j + 1]) / 2);
    want[24 + j] = static_cast<uint8_t>((src[4 * j + 3] + src[12 + 4 * j + 3]) / 2);
  }
  EXPECT_EQ(dst, want);
}

TEST(FlipYUY2, MirrorsEveryRowAndHonoursThePitch) {
#ifdef KB_EXPECT_TOVIX_LIBRARY
  EXPECT_TRUE(kb::tovix::FlipFromLibrary()) << "Kestrune_Tovix64.dll lies beside this program";
#endif
  // 4 x 3 into rows of 6 pixels: each row mirrored into its own output row, padding untouched.
  // With the pitch ignored, rows 1 and 2 would start 8 bytes into the output instead of 12.
  for (const int rowPixels : {4, 6}) {
    const Bytes src = Pattern(4 * 3 * 2, 11);
    const size_t pitch = static_cast<size_t>(rowPixels) * 2;
    Bytes dst(pitch * 3, kUntouched);
    EXPECT_EQ(FlipYUY2(src.data(), dst.data(), 4, 3, rowPixels, 0), 0);
    Bytes want(dst.size(), kUntouched);
    for (int r = 0; r < 3; ++r) {
      const uint8_t* in = &src[r * 8];
      uint8_t* out = &want[r * pitch];
      const uint8_t mirrored[8] = {in[6], in[5], in[4], in[7], in[2], in[1], in[0], in[3]};
      std::memcpy(out, mirrored, 8);
    }
    EXPECT_EQ(dst, want) << "rowPixels " << rowPixels;
  }
}

TEST(FrameConverters, ShareOneShape) {
  const FrameConverter converters[] = {CopyRGB32Rows, ConvertRGB32ToRGB24, ConvertToYV12, FlipYUY2};
  const Bytes src = Pattern(8 * 4 * 4, 5);
  for (FrameConverter convert : converters) {
    Bytes dst(8 * 4 * 4, kUntouched);
    EXPECT_EQ(convert(src.data(), dst.data(), 8, 4, 8, 1), 0);
    EXPECT_NE(dst, Bytes(dst.size(), kUntouched));
  }
}

}  // namespace
