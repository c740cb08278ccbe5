// The conversions into YUY2: fast paths give the reference's bytes on every RGB triple and on
// every width's tail; the colour formula inverts the camera's; planes, chroma rows and bottom-up
// pictures are read where they lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kb/convert/convert.h"
#include "kb/convert/to_yuy2.h"

using namespace kb::convert;
using kb::tovix::SimdPath;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kGuard = 64;
constexpr SendFormat kFormats[] = {SendFormat::kBGRA, SendFormat::kRGBA, SendFormat::kBGR24, SendFormat::kYUY2,
                                   SendFormat::kUYVY, SendFormat::kNV12, SendFormat::kI420, SendFormat::kRGB24};
const char* Name(SendFormat f) {
  static const char* names[] = {"BGRA", "RGBA", "BGR24", "YUY2", "UYVY", "NV12", "I420", "RGB24"};
  return names[static_cast<int>(f)];
}

// A picture of one format in one buffer, planes one after another, rows `pad` bytes longer than
// they need; bottomUp stores each plane's rows last row first.
struct Picture {
  Bytes bytes;
  SourcePlanes planes;
  Picture(SendFormat format, int width, int height, size_t pad, bool bottomUp, std::mt19937& rng) {
    size_t offsets[3] = {}, pitches[3] = {};
    size_t total = 0;
    for (int p = 0; p < 3; ++p) {
      pitches[p] = PlaneRowBytes(format, p, width) + pad;
      offsets[p] = total;
      total += pitches[p] * static_cast<size_t>(PlaneRows(format, p, height));
    }
    bytes.resize(total);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (int p = 0; p < 3; ++p) {
      const int rows = PlaneRows(format, p, height);
      if (rows == 0) continue;
      const ptrdiff_t pitch = static_cast<ptrdiff_t>(pitches[p]);
      planes.row[p] = bytes.data() + offsets[p] + (bottomUp ? (rows - 1) * pitch : 0);
      planes.step[p] = bottomUp ? -pitch : pitch;
    }
  }
};

class ToYUY2Path : public testing::TestWithParam<SimdPath> {
 protected:
  void SetUp() override {
    fast_ = ToYUY2RoutinesFor(GetParam());
    if (fast_ == nullptr) GTEST_SKIP() << kb::tovix::SimdPathName(GetParam()) << " not supported on this CPU";
    ref_ = ToYUY2RoutinesFor(SimdPath::kPlain);
  }
  // Reference and fast path into outputs that start as the same random bytes, guard included.
  void Compare(SendFormat format, const SourcePlanes& src, int width, int height) {
    const size_t n = static_cast<size_t>(width) * height * 2;
    Bytes want(n + kGuard);
    for (auto& b : want) b = static_cast<uint8_t>(rng_());
    Bytes got = want;
    const Bytes guard(want.end() - kGuard, want.end());
    ref_->frame[static_cast<int>(format)](src, want.data(), width, height);
    fast_->frame[static_cast<int>(format)](src, got.data(), width, height);
    ASSERT_TRUE(std::equal(guard.begin(), guard.end(), want.end() - kGuard)) << "reference wrote past the frame";
    if (want != got) {
      size_t i = 0;
      while (want[i] == got[i]) ++i;
      FAIL() << Name(format) << " " << width << "x" << height << ": first difference at byte " << i << " (reference "
             << int(want[i]) << ", fast " << int(got[i]) << ")";
    }
  }
  const ToYUY2Routines* ref_ = nullptr;
  const ToYUY2Routines* fast_ = nullptr;
  std::mt19937 rng_{20261226};
};

// All 2^24 triples, each once as the left and once as the right pixel of a pair, for each
// order of the channels.
TEST_P(ToYUY2Path, EveryRgbTripleInBothPixelsOfAPair) {
  const int width = 4096, height = 4096;
  for (SendFormat format : {SendFormat::kBGRA, SendFormat::kRGBA, SendFormat::kBGR24, SendFormat::kRGB24}) {
    const int bpp = format == SendFormat::kBGR24 || format == SendFormat::kRGB24 ? 3 : 4;
    for (int shift = 0; shift < 2; ++shift) {
      Bytes pixels(static_cast<size_t>(width) * height * bpp);
      for (uint32_t p = 0; p < static_cast<uint32_t>(width) * height; ++p) {
        const uint32_t t = (p + shift) & 0xFFFFFF;
        uint8_t* q = &pixels[static_cast<size_t>(p) * bpp];
        q[0] = static_cast<uint8_t>(t);
        q[1] = static_cast<uint8_t>(t >> 8);
        q[2] = static_cast<uint8_t>(t >> 16);
        if (bpp == 4) q[3] = static_cast<uint8_t>(t * 7);
      }
      SourcePlanes src;
      src.row[0] = pixels.data();
      src.step[0] = static_cast<ptrdiff_t>(width) * bpp;
      Compare(format, src, width, height);
    }
  }
}

// Every width's vector body and tail, padded rows, both orientations, every format.
TEST_P(ToYUY2Path, EveryWidthAndOrientation) {
  for (SendFormat format : kFormats) {
    for (int width = 2; width <= 132; width += 2) {
      for (int height : {1, 2, 3}) {
        for (bool bottomUp : {false, true}) {
          Picture pic(format, width, height, width % 7, bottomUp, rng_);
          Compare(format, pic.planes, width, height);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ToYUY2Path, testing::Values(SimdPath::kSSE2, SimdPath::kAVX2, SimdPath::kAVX512),
                         [](const testing::TestParamInfo<SimdPath>& i) { return kb::tovix::SimdPathName(i.param); });

Bytes Convert(SendFormat format, const SourcePlanes& src, int width, int height) {
  Bytes out(static_cast<size_t>(width) * height * 2, 0xCC);
  ToYUY2RoutinesFor(SimdPath::kPlain)->frame[static_cast<int>(format)](src, out.data(), width, height);
  return out;
}

SourcePlanes Packed(const Bytes& b, ptrdiff_t step) {
  SourcePlanes s;
  s.row[0] = b.data();
  s.step[0] = step;
  return s;
}

TEST(ToYUY2, KnownColours) {
  const struct {
    uint8_t b, g, r;
    uint8_t y, u, v;
  } cases[] = {
      {0, 0, 0, 16, 128, 128},      {255, 255, 255, 236, 128, 128}, {0, 0, 255, 82, 90, 240},
      {0, 255, 0, 145, 54, 34},     {255, 0, 0, 41, 240, 110},      {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    const Bytes bgra = {c.b, c.g, c.r, 0, c.b, c.g, c.r, 0};
    EXPECT_EQ(Convert(SendFormat::kBGRA, Packed(bgra, 8), 2, 1), (Bytes{c.y, c.u, c.y, c.v}))
        << int(c.r) << "," << int(c.g) << "," << int(c.b);
    const Bytes rgba = {c.r, c.g, c.b, 9, c.r, c.g, c.b, 9};
    EXPECT_EQ(Convert(SendFormat::kRGBA, Packed(rgba, 8), 2, 1), (Bytes{c.y, c.u, c.y, c.v}));
    const Bytes bgr = {c.b, c.g, c.r, c.b, c.g, c.r};
    EXPECT_EQ(Convert(SendFormat::kBGR24, Packed(bgr, 6), 2, 1), (Bytes{c.y, c.u, c.y, c.v}));
    const Bytes rgb = {c.r, c.g, c.b, c.r, c.g, c.b};
    EXPECT_EQ(Convert(SendFormat::kRGB24, Packed(rgb, 6), 2, 1), (Bytes{c.y, c.u, c.y, c.v}));
  }
}

// Every triple sent as a pair of equal pixels and brought back by the camera's own conversion
// comes back within 2 levels a channel, and within 1 for all but a small share.
TEST(ToYUY2, CameraConversionTakesItBackWithinTwoLevels) {
  const int width = 4096, height = 4096;
  Bytes bgra(static_cast<size_t>(width) * height * 4);
  for (uint32_t p = 0; p < static_cast<uint32_t>(width) * height; ++p) {
    const uint32_t t = p / 2;  // each pair one colour; the second half of the frame repeats
    std::memcpy(&bgra[static_cast<size_t>(p) * 4], &t, 4);
  }
  // p / 2 covers 2^23 triples; the frame is sent twice, the second time shifted by 2^23.
  size_t withinOne = 0, total = 0;
  int worst = 0;
  for (uint32_t base : {0u, 1u << 23}) {
    for (uint32_t p = 0; p < static_cast<uint32_t>(width) * height; ++p) {
      const uint32_t t = (p / 2 + base) & 0xFFFFFF;
      std::memcpy(&bgra[static_cast<size_t>(p) * 4], &t, 3);
    }
    const Bytes yuy2 = Convert(SendFormat::kBGRA, Packed(bgra, width * 4), width, height);
    Bytes back(bgra.size(), 0);
    ConvertYUY2ToRGB32(yuy2.data(), back.data(), width, height, width);
    for (size_t i = 0; i < back.size(); i += 4) {
      int e = 0;
      for (int c = 0; c < 3; ++c) e = std::max(e, std::abs(int(back[i + c]) - int(bgra[i + c])));
      worst = std::max(worst, e);
      withinOne += e <= 1;
      ++total;
    }
  }
  EXPECT_LE(worst, 2);
  EXPECT_GE(static_cast<double>(withinOne) / total, 0.99);
}

TEST(ToYUY2, YuvLayoutsArePlacedAndChromaRowsServeTwoLumaRows) {
  // 4 x 3: luma 10.., chroma rows of two pairs; the third luma row takes chroma row 1.
  const Bytes y = {10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33};
  const Bytes u = {100, 101, 110, 111}, v = {200, 201, 210, 211};
  const Bytes want = {10, 100, 11, 200, 12, 101, 13, 201, 20, 100, 21, 200, 22, 101, 23, 201,
                      30, 110, 31, 210, 32, 111, 33, 211};
  SourcePlanes i420;
  i420.row[0] = y.data(), i420.step[0] = 4;
  i420.row[1] = u.data(), i420.step[1] = 2;
  i420.row[2] = v.data(), i420.step[2] = 2;
  EXPECT_EQ(Convert(SendFormat::kI420, i420, 4, 3), want);
  const Bytes uv = {100, 200, 101, 201, 110, 210, 111, 211};
  SourcePlanes nv12;
  nv12.row[0] = y.data(), nv12.step[0] = 4;
  nv12.row[1] = uv.data(), nv12.step[1] = 4;
  EXPECT_EQ(Convert(SendFormat::kNV12, nv12, 4, 3), want);
  const Bytes uyvy = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Convert(SendFormat::kUYVY, Packed(uyvy, 4), 2, 2), (Bytes{2, 1, 4, 3, 6, 5, 8, 7}));
  EXPECT_EQ(Convert(SendFormat::kYUY2, Packed(uyvy, 4), 2, 2), uyvy);
}

TEST(ToYUY2, BottomUpRowsComeOutTopRowFirst) {
  // Two rows in memory, the bottom row first: a negative step from the last row in memory.
  const Bytes memory = {1, 2, 3, 4, /*top row:*/ 5, 6, 7, 8};
  EXPECT_EQ(Convert(SendFormat::kYUY2, Packed({memory.begin(), memory.end()}, 4), 2, 2), memory);
  SourcePlanes up;
  up.row[0] = memory.data() + 4;
  up.step[0] = -4;
  EXPECT_EQ(Convert(SendFormat::kYUY2, up, 2, 2), (Bytes{5, 6, 7, 8, 1, 2, 3, 4}));
}

TEST(ToYUY2, PublicCallUsesTheBestPathAndRefusesOddWidths) {
  std::mt19937 rng(5);
  Picture pic(SendFormat::kBGRA, 64, 4, 0, false, rng);
  EXPECT_EQ([&] {
    Bytes out(64 * 4 * 2);
    ConvertToYUY2(SendFormat::kBGRA, pic.planes, out.data(), 64, 4);
    return out;
  }(), Convert(SendFormat::kBGRA, pic.planes, 64, 4));
  Bytes out(8, 0xCC);
  ConvertToYUY2(SendFormat::kBGRA, pic.planes, out.data(), 3, 1);
  EXPECT_EQ(out, Bytes(8, 0xCC));
}

}  // namespace
