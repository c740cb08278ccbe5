// Image bytes as a bitmap header counts them, at the edges of the sizes a peer can write.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "kb/platform/video_format.h"

using kb::platform::ImageBytes;

// Checks ImageBytes against a table: the sign of the height is ignored, while a zero or negative
// width or bit count gives 0. Rows are not padded: 641 x 3 at 16 bits is 641 * 2 * 3 = 3846.
TEST(VideoFormat, ImageBytes) {
  // Expected where the count itself passes 64 bits: INT32_MAX squared at 32 bits is nearly 2^64
  // bytes.
  constexpr int64_t kMax = INT64_MAX;
  const struct {
    int32_t width, height, bits;
    int64_t bytes;
  } rows[] = {
      {640, 480, 16, 614400},   {640, -480, 16, 614400},  {641, 3, 16, 3846},
      {320, 240, 12, 115200},   {320, 240, 24, 230400},   {320, 240, 32, 307200},
      {0, 480, 16, 0},          {-640, 480, 16, 0},       {640, 0, 16, 0},
      {640, 480, 0, 0},         {640, 480, -16, 0},       {640, INT32_MIN, 16, 640LL * 2147483648LL * 2},
      {65536, 32768, 16, 4294967296LL},
      {INT32_MAX, INT32_MAX, 1, static_cast<int64_t>(INT32_MAX) * INT32_MAX / 8},
      {INT32_MAX, INT32_MAX, 2, static_cast<int64_t>(INT32_MAX) * INT32_MAX / 4},
      {INT32_MAX, INT32_MAX, 32, kMax},  {INT32_MAX, INT32_MIN, 0xFFFF, kMax},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ImageBytes(r.width, r.height, r.bits), r.bytes) << r.width << "x" << r.height << "x" << r.bits;
  }
  // The first character sits in the lowest byte: 0x59 'Y', 0x55 'U', 0x59 'Y', 0x32 '2'.
  static_assert(kb::platform::FOURCC_YUY2 == 0x32595559 && kb::platform::FOURCC_YUYV == 0x56595559 &&
                    kb::platform::FOURCC_UYVY == 0x59565955 && kb::platform::FOURCC_YV12 == 0x32315659,
                "the codes as bitmap headers carry them");
}
