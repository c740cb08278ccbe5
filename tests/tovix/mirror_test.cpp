// The YUY2 mirror behind FlipHorizontalYUY2Ex: the transformation, refused input, fast paths.
#include "kb/tovix/mirror.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace kb::tovix;

namespace {

using Bytes = std::vector<uint8_t>;

// Two pixels share four bytes: luma, chroma, luma, chroma. The row 1 10 2 20 | 3 30 4 40 becomes 4
// 30 3 40 | 2 10 1 20: the pairs trade places, the lumas inside each pair swap, and the chroma
// bytes keep their slots.
TEST(MirrorYUY2, PairsReversedLumasSwappedChromaKept) {
  // Two rows of 4 pixels, then a row of 5 (the lone last pixel keeps its place).
  const uint8_t src4[] = {1, 10, 2, 20, 3, 30, 4, 40, 5, 11, 6, 21, 7, 31, 8, 41};
  const uint8_t want4[] = {4, 30, 3, 40, 2, 10, 1, 20, 8, 31, 7, 41, 6, 11, 5, 21};
  uint8_t dst4[16] = {};
  ASSERT_EQ(MirrorYUY2(src4, dst4, 4, 2), 0);
  EXPECT_EQ(Bytes(dst4, dst4 + 16), Bytes(want4, want4 + 16));

  // With five pixels the first four mirror among themselves and the final 5 50 is copied to the
  // same place, as it has no partner to form a pair.
  const uint8_t src5[] = {1, 10, 2, 20, 3, 30, 4, 40, 5, 50};
  const uint8_t want5[] = {4, 30, 3, 40, 2, 10, 1, 20, 5, 50};
  uint8_t dst5[10] = {};
  ASSERT_EQ(MirrorYUY2(src5, dst5, 5, 1), 0);
  EXPECT_EQ(Bytes(dst5, dst5 + 10), Bytes(want5, want5 + 10));
}

TEST(MirrorYUY2, TwiceGivesTheImageBack) {
  std::mt19937 rng(4);
  Bytes src(64 * 3 * 2);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  Bytes once(src.size()), twice(src.size());
  ASSERT_EQ(MirrorYUY2(src.data(), once.data(), 64, 3), 0);
  ASSERT_EQ(MirrorYUY2(once.data(), twice.data(), 64, 3), 0);
  // Without this check a routine that merely copied its input would pass the comparison below.
  EXPECT_NE(once, src);
  EXPECT_EQ(twice, src);
}

// Source and destination lie in one buffer, so comparing all 256 bytes shows a write to either. A
// 4 by 2 image takes 16 bytes, so a distance of 8 overlaps; the bad sizes use pointers 128 bytes
// apart, so that only the size can be the cause.
TEST(MirrorYUY2, RefusesWhatItCannotDoWritingNothing) {
  Bytes buffer(256, 0xEE);
  const Bytes untouched = buffer;
  uint8_t* b = buffer.data();
  struct Case {
    const uint8_t* src;
    uint8_t* dst;
    int width, height;
  } cases[] = {
      {nullptr, b, 4, 1}, {b, nullptr, 4, 1},  {b + 128, b, 0, 1},
      {b + 128, b, 4, 0}, {b + 128, b, -4, 1}, {b, b, 4, 1},  // in place
      {b, b + 8, 4, 2},                                       // destination inside the source
      {b + 8, b, 4, 2},                                       // source inside the destination
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MirrorYUY2(c.src, c.dst, c.width, c.height), -1) << c.width << "x" << c.height;
    EXPECT_EQ(buffer, untouched);
  }
  // Adjacent but not overlapping is fine.
  EXPECT_EQ(MirrorYUY2(b, b + 16, 4, 2), 0);
}

class MirrorFastPath : public testing::TestWithParam<SimdPath> {};

TEST_P(MirrorFastPath, SameBytesAsThePlainRowOnOddSizes) {
  // A processor without this instruction set skips the test instead of failing it.
  if (!SimdPathSupported(GetParam())) GTEST_SKIP() << SimdPathName(GetParam()) << " not supported";
  std::mt19937 rng(9);
  for (int i = 0; i < 400; ++i) {
    // Widths run from 1 to 140 and heights from 1 to 4, which brings in odd widths, rows shorter
    // than one vector and rows that leave a remainder after the last full vector.
    const int width = 1 + static_cast<int>(rng() % 140);
    const int height = 1 + static_cast<int>(rng() % 4);
    const size_t bytes = static_cast<size_t>(width) * height * 2;
    Bytes src(bytes);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    // Guard bytes after the image must survive.
    Bytes want(bytes + 64, 0x77), got(bytes + 64, 0x77);
    // The plain path is the reference, so this test proves agreement with it; the tests with
    // written-out bytes prove the transformation itself.
    ASSERT_EQ(MirrorYUY2On(SimdPath::kPlain, src.data(), want.data(), width, height), 0);
    ASSERT_EQ(MirrorYUY2On(GetParam(), src.data(), got.data(), width, height), 0);
    // The comparison includes the 64 bytes after the image, as many as one AVX-512 register holds,
    // so a vector store running past the end shows up as a difference.
    ASSERT_EQ(got, want) << width << "x" << height;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, MirrorFastPath, testing::Values(SimdPath::kSSE2, SimdPath::kAVX2, SimdPath::kAVX512),
                         [](const testing::TestParamInfo<SimdPath>& info) {
                           // googletest builds the test name from this string, so each path's name
                           // must be unique and hold only letters, digits and underscores.
                           return std::string(SimdPathName(info.param));
                         });

}  // namespace
