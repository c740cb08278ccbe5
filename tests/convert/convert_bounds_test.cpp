// No path of any routine writes outside the buffer its caller sizes, or reads outside the frame it
// is given: every output sits between guard bytes, every input is a heap block of exactly its size
// (a sanitizer build sees any read past it), over odd and even sizes, pitches and orientations.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kb/convert/copy.h"
#include "kb/convert/paths.h"

using namespace kb::convert;
using kb::tovix::SimdPath;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xC5;

Bytes Random(size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// An output of `size` bytes with guards on both sides; Intact says whether both are unchanged.
class Guarded {
 public:
  explicit Guarded(size_t size) : size_(size), bytes_(size + 2 * kGuard, kGuardByte) {}
  uint8_t* data() { return bytes_.data() + kGuard; }
  ::testing::AssertionResult Intact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kGuardByte) return ::testing::AssertionFailure() << "written " << (kGuard - i) << " bytes before";
      if (bytes_[kGuard + size_ + i] != kGuardByte) {
        return ::testing::AssertionFailure() << "written " << (i + 1) << " bytes past the " << size_ << " sized";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  size_t size_;
  Bytes bytes_;
};

class Bounds : public testing::TestWithParam<SimdPath> {
 protected:
  void SetUp() override {
    r_ = RoutinesFor(GetParam());
    if (r_ == nullptr) GTEST_SKIP() << kb::tovix::SimdPathName(GetParam()) << " not supported on this CPU";
  }
  const ConvertRoutines* r_ = nullptr;
  std::mt19937 rng_{7};
};

struct FrameCase {
  int width, height, rowPixels;
};

std::vector<FrameCase> FrameCases() {
  std::vector<FrameCase> cases;
  for (int w : {1, 2, 3, 4, 5, 6, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 255, 257}) {
    for (int h : {1, 2, 3, 4, 5, 6}) {
      for (int extra : {0, 1, 2, 3, 7}) cases.push_back({w, h, w + extra});
    }
  }
  return cases;
}

// The bytes a frame converter's output may cover: the image rows at their pitch, the last one
// ending at the image's last pixel.
size_t RowsBytes(const FrameCase& c, int bytesPerPixel) {
  return (static_cast<size_t>(c.height) - 1) * c.rowPixels * bytesPerPixel + static_cast<size_t>(c.width) * bytesPerPixel;
}

TEST_P(Bounds, FrameConvertersStayInsideTheSampleTheCallerSized) {
  for (const FrameCase& c : FrameCases()) {
    for (int topDown : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " rowPixels " << c.rowPixels << " topDown "
                                      << topDown);
      const Bytes rgb = Random(static_cast<size_t>(c.width) * c.height * 4, rng_);
      const Bytes yuy2 = Random(static_cast<size_t>(c.width) * c.height * 2, rng_);
      {
        Guarded out(RowsBytes(c, 4));
        r_->copyRGB32Rows(rgb.data(), out.data(), c.width, c.height, c.rowPixels, topDown);
        EXPECT_TRUE(out.Intact()) << "CopyRGB32Rows";
      }
      {
        Guarded out(RowsBytes(c, 3));
        r_->convertRGB32ToRGB24(rgb.data(), out.data(), c.width, c.height, c.rowPixels, topDown);
        EXPECT_TRUE(out.Intact()) << "ConvertRGB32ToRGB24";
      }
      {
        const int64_t size = YV12FrameBytes(c.rowPixels, c.height);
        // For the even heights the camera streams, the planar size it allots for a YV12 sample.
        if (c.height % 2 == 0) {
          EXPECT_EQ(size, static_cast<int64_t>(c.rowPixels) * c.height + 2 * (c.rowPixels / 2) * (c.height / 2));
        }
        Guarded out(static_cast<size_t>(size));
        r_->convertToYV12(yuy2.data(), out.data(), c.width, c.height, c.rowPixels, topDown);
        EXPECT_TRUE(out.Intact()) << "ConvertToYV12";
      }
    }
  }
}

TEST_P(Bounds, ColourConversionStaysInsideItsRows) {
  for (const FrameCase& c : FrameCases()) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " dstRowPixels " << c.rowPixels);
    // Source rows of whole pairs, as the writer's frames have.
    const Bytes src = Random(static_cast<size_t>((c.width + 1) / 2) * 4 * c.height, rng_);
    Guarded out(RowsBytes(c, 4));
    r_->convertYUY2ToRGB32(src.data(), out.data(), c.width, c.height, c.rowPixels);
    EXPECT_TRUE(out.Intact());
  }
}

TEST_P(Bounds, ScalersStayInsideTheirFrames) {
  const int sizes[] = {1, 2, 3, 5, 8, 17, 33, 64, 65, 130};
  for (int sw : sizes) {
    for (int dw : sizes) {
      const int sh = 1 + static_cast<int>(rng_() % 4);
      const int dh = 1 + static_cast<int>(rng_() % 4);
      SCOPED_TRACE(testing::Message() << sw << "x" << sh << " -> " << dw << "x" << dh);
      const Bytes rgb = Random(static_cast<size_t>(sw) * sh * 4, rng_);
      // The letterbox scaler may read 2 bytes past the source's last row.
      const Bytes yuy2 = Random(static_cast<size_t>(sw) * sh * 2 + 2, rng_);
      {
        Guarded out(static_cast<size_t>(dw) * dh * 4);
        r_->scaleRGB32(rgb.data(), out.data(), sw, sh, dw, dh);
        EXPECT_TRUE(out.Intact()) << "ScaleRGB32";
      }
      const int margins[][2] = {{0, 0}, {1, 0}, {0, 1}, {dw / 2, dh / 2}, {dw / 3, 0}, {INT_MAX, 0}, {0, INT_MAX},
                                {INT_MAX / 2 + 1, 0}, {-1, 0}, {0, INT_MIN}};
      for (const auto& m : margins) {
        Guarded out(static_cast<size_t>(dw) * dh * 2);
        r_->scaleYUY2(yuy2.data(), out.data(), sw, sh, dw, dh, m[0], m[1]);
        EXPECT_TRUE(out.Intact()) << "ScaleYUY2 margins " << m[0] << ", " << m[1];
      }
    }
  }
}

// The frame copy moves exactly the bytes asked for, whatever the sizes and alignments, on either
// side of the size from which it takes the string move.
TEST(FrameCopy, CopiesExactlyTheBytesAskedFor) {
  std::mt19937 rng(11);
  const size_t sizes[] = {0, 1, 63, 4095, 4096, 4097, 614400, (size_t{1} << 22) + 13};
  const size_t offsets[][2] = {{0, 0}, {1, 0}, {0, 7}, {63, 33}};
  for (const size_t n : sizes) {
    for (const auto& o : offsets) {
      const Bytes src = Random(n + o[0], rng);
      Guarded out(n + o[1]);
      std::memset(out.data(), 0x5A, n + o[1]);
      CopyFrame(out.data() + o[1], src.data() + o[0], n);
      EXPECT_TRUE(out.Intact()) << n << " bytes";
      if (n != 0) {
        EXPECT_EQ(0, std::memcmp(out.data() + o[1], src.data() + o[0], n)) << n << " bytes, offsets " << o[0] << ", " << o[1];
      }
      for (size_t i = 0; i < o[1]; ++i) ASSERT_EQ(0x5A, out.data()[i]) << "written before the destination";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Bounds, testing::Values(SimdPath::kPlain, SimdPath::kSSE2, SimdPath::kAVX2, SimdPath::kAVX512),
                         [](const testing::TestParamInfo<SimdPath>& info) {
                           return std::string(kb::tovix::SimdPathName(info.param));
                         });

}  // namespace
