// Every fast path gives exactly the bytes of the reference: the colour conversion on all (Y, U, V)
// triples, every routine on odd sizes, pitches and margins, with guard bytes around the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kb/convert/paths.h"

using namespace kb::convert;
using kb::tovix::SimdPath;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kGuard = 64;

Bytes Random(size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

class FastPath : public testing::TestWithParam<SimdPath> {
 protected:
  void SetUp() override {
    fast_ = RoutinesFor(GetParam());
    if (fast_ == nullptr) GTEST_SKIP() << kb::tovix::SimdPathName(GetParam()) << " not supported on this CPU";
    ref_ = RoutinesFor(SimdPath::kPlain);
    ASSERT_NE(ref_, nullptr);
  }

  // Runs `call` on a reference and a fast-path output that start as the same random bytes
  // (guard zone included) and compares them whole.
  template <typename Call>
  void Compare(size_t outBytes, Call call, const char* what) {
    const Bytes start = Random(outBytes + kGuard, rng_);
    Bytes want = start, got = start;
    call(*ref_, want.data());
    call(*fast_, got.data());
    if (want != got) {
      size_t i = 0;
      while (want[i] == got[i]) ++i;
      ADD_FAILURE() << what << ": first difference at byte " << i << " of " << outBytes << " (reference "
                    << int(want[i]) << ", fast " << int(got[i]) << ")";
    }
  }

  const ConvertRoutines* ref_ = nullptr;
  const ConvertRoutines* fast_ = nullptr;
  std::mt19937 rng_{20261222};
};

// All 2^24 triples: for each (U, V) one row of 128 pairs holds every luma once in each pixel of a
// pair, so every triple runs through the vector body in both positions.
TEST_P(FastPath, ColourConversionOnEveryTriple) {
  const int width = 512, height = 65536;
  Bytes src(static_cast<size_t>(width) * height * 2);
  for (int uv = 0; uv < 65536; ++uv) {
    uint8_t* row = &src[static_cast<size_t>(uv) * width * 2];
    for (int k = 0; k < 256; ++k) {
      // Pairs 0-127: lumas 2k, 2k+1; pairs 128-255: the same lumas, the other way round.
      const int y0 = k < 128 ? 2 * k : 2 * (k - 128) + 1;
      row[4 * k] = static_cast<uint8_t>(y0);
      row[4 * k + 1] = static_cast<uint8_t>(uv & 0xFF);
      row[4 * k + 2] = static_cast<uint8_t>(y0 ^ 1);
      row[4 * k + 3] = static_cast<uint8_t>(uv >> 8);
    }
  }
  const size_t outBytes = static_cast<size_t>(width) * height * 4;
  Bytes want(outBytes, 0x5A), got(outBytes, 0xA5);
  ref_->convertYUY2ToRGB32(src.data(), want.data(), width, height, width);
  fast_->convertYUY2ToRGB32(src.data(), got.data(), width, height, width);
  size_t bad = 0;
  for (size_t p = 0; p < outBytes / 4; ++p) {
    const uint8_t* w = &want[4 * p];
    const uint8_t* g = &got[4 * p];
    if (w[0] != g[0] || w[1] != g[1] || w[2] != g[2] || w[3] != 0x5A || g[3] != 0xA5) {
      if (bad++ < 5) {
        const uint8_t* pair = &src[(p / 2) * 4];
        ADD_FAILURE() << "Y " << int(pair[(p & 1) * 2]) << " U " << int(pair[1]) << " V " << int(pair[3])
                      << ": reference " << int(w[0]) << "," << int(w[1]) << "," << int(w[2]) << " fast " << int(g[0])
                      << "," << int(g[1]) << "," << int(g[2]);
      }
    }
  }
  EXPECT_EQ(bad, 0u);

  // The straight YUY2 to 24-bit row, on the same triples: the bytes of the two steps.
  {
    Bytes want24(static_cast<size_t>(width) * height * 3, 0x5A), got24(want24.size(), 0xA5);
    ref_->convertYUY2ToRGB24(src.data(), want24.data(), width, height, width, 1);
    fast_->convertYUY2ToRGB24(src.data(), got24.data(), width, height, width, 1);
    size_t first = 0;
    while (first < want24.size() && want24[first] == got24[first]) ++first;
    EXPECT_EQ(first, want24.size()) << "RGB24: first difference at pixel " << first / 3;
  }

  // The trap this guards against is real: a plain integer form truncates some triples otherwise.
  size_t integerDiffers = 0;
  for (size_t p = 0; p < outBytes / 4; p += 2) {
    const uint8_t* pair = &src[(p / 2) * 4];
    const long a = pair[0] - 16, c = pair[1] - 128, b = pair[3] - 128;
    const long n[3] = {1164 * a + 2018 * c, 1164 * a - 813 * b - 391 * c, 1164 * a + 1596 * b};
    for (int k = 0; k < 3; ++k) {
      const long q = n[k] < 0 ? 0 : std::min(n[k] / 1000, 255L);
      if (q != want[4 * p + k]) ++integerDiffers;
    }
  }
  EXPECT_GT(integerDiffers, 0u);
}

TEST_P(FastPath, ColourConversionOddSizesAndPitches) {
  for (int i = 0; i < 306; ++i) {
    // Narrow rows for the tails, then rows long enough for many blocks of flagged pixels.
    const int wide[] = {1920, 1922, 1024 + 18, 4097, 3000, 8191};
    const int width = i < 300 ? 1 + static_cast<int>(rng_() % 90) : wide[i - 300];
    const int height = 1 + static_cast<int>(rng_() % 4);
    const int pitch = width + static_cast<int>(rng_() % 6);
    const Bytes src = Random(static_cast<size_t>((width + 1) / 2) * 4 * height, rng_);
    Compare(
        static_cast<size_t>(pitch) * height * 4,
        [&](const ConvertRoutines& r, uint8_t* dst) { r.convertYUY2ToRGB32(src.data(), dst, width, height, pitch); },
        "ConvertYUY2ToRGB32");
    const int topDown = i % 2;
    Compare(
        static_cast<size_t>(pitch) * height * 3,
        [&](const ConvertRoutines& r, uint8_t* dst) {
          EXPECT_EQ(r.convertYUY2ToRGB24(src.data(), dst, width, height, pitch, topDown), 0);
        },
        "ConvertYUY2ToRGB24");
  }
}

TEST_P(FastPath, FrameConvertersOddSizesAndPitches) {
  for (int i = 0; i < 300; ++i) {
    const int width = 1 + static_cast<int>(rng_() % 100);
    const int height = 1 + static_cast<int>(rng_() % 5);
    const int rowPixels = width + static_cast<int>(rng_() % 9);
    const int topDown = static_cast<int>(rng_() % 2);
    SCOPED_TRACE(testing::Message() << width << "x" << height << " rowPixels " << rowPixels << " topDown " << topDown);
    const Bytes rgb = Random(static_cast<size_t>(width) * height * 4, rng_);
    const Bytes yuy2 = Random(static_cast<size_t>(width) * height * 2, rng_);
    Compare(
        static_cast<size_t>(rowPixels) * height * 3,
        [&](const ConvertRoutines& r, uint8_t* dst) {
          EXPECT_EQ(r.convertRGB32ToRGB24(rgb.data(), dst, width, height, rowPixels, topDown), 0);
        },
        "ConvertRGB32ToRGB24");
    const size_t plane = static_cast<size_t>(rowPixels) * height;
    Compare(
        plane + plane / 2 + 2,
        [&](const ConvertRoutines& r, uint8_t* dst) {
          EXPECT_EQ(r.convertToYV12(yuy2.data(), dst, width, height, rowPixels, topDown), 0);
        },
        "ConvertToYV12");
  }
}

struct ScaleCase {
  int srcW, srcH, dstW, dstH;
};

std::vector<ScaleCase> ScaleCases(std::mt19937& rng) {
  std::vector<ScaleCase> cases = {
      {1, 1, 1, 1},    {640, 3, 1280, 4}, {1280, 4, 640, 3}, {1920, 3, 1280, 2}, {1280, 2, 1920, 3},
      {17, 5, 33, 9},  {33, 9, 17, 5},    {1000, 1, 999, 2}, {5, 1, 1000, 3},    {2, 2, 700, 700},
      {2000, 2, 7, 1}, {2000, 1, 14, 2},  {31, 3, 31, 3},    {300, 2, 299, 1},   {3, 300, 2, 299},
  };
  for (int i = 0; i < 120; ++i) {
    cases.push_back({1 + static_cast<int>(rng() % 400), 1 + static_cast<int>(rng() % 6),
                     1 + static_cast<int>(rng() % 400), 1 + static_cast<int>(rng() % 6)});
  }
  return cases;
}

TEST_P(FastPath, ScaleRGB32Sizes) {
  for (const ScaleCase& c : ScaleCases(rng_)) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
    const Bytes src = Random(static_cast<size_t>(c.srcW) * c.srcH * 4, rng_);
    Compare(
        static_cast<size_t>(c.dstW) * c.dstH * 4,
        [&](const ConvertRoutines& r, uint8_t* dst) { r.scaleRGB32(src.data(), dst, c.srcW, c.srcH, c.dstW, c.dstH); },
        "ScaleRGB32");
  }
}

TEST_P(FastPath, ScaleYUY2SizesAndMargins) {
  for (const ScaleCase& c : ScaleCases(rng_)) {
    for (int k = 0; k < 3; ++k) {
      // No margins, then random ones (some leave no area at all).
      const int marginX = k == 0 ? 0 : static_cast<int>(rng_() % (c.dstW / 2 + 2));
      const int marginY = k == 0 ? 0 : static_cast<int>(rng_() % (c.dstH / 2 + 1));
      SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH << " margins "
                                      << marginX << ", " << marginY);
      // 4 bytes a pixel of capacity, as the source filter's buffers have.
      const Bytes src = Random(static_cast<size_t>(c.srcW) * c.srcH * 4, rng_);
      Compare(
          static_cast<size_t>(c.dstW) * c.dstH * 2,
          [&](const ConvertRoutines& r, uint8_t* dst) {
            r.scaleYUY2(src.data(), dst, c.srcW, c.srcH, c.dstW, c.dstH, marginX, marginY);
          },
          "ScaleYUY2");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FastPath, testing::Values(SimdPath::kSSE2, SimdPath::kAVX2, SimdPath::kAVX512),
                         [](const testing::TestParamInfo<SimdPath>& info) {
                           return std::string(kb::tovix::SimdPathName(info.param));
                         });

}  // namespace
