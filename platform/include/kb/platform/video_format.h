// Video formats as plain numbers, so that portable code needs no Windows header: the
// four-character codes of the pixel layouts we publish, accept or offer (biCompression of a bitmap
// header), and the bytes of an image as a bitmap header counts them.
#pragma once

#include <cstdint>
#include <limits>

namespace kb::platform {

constexpr uint32_t MakeFourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

inline constexpr uint32_t FOURCC_YUY2 = MakeFourcc('Y', 'U', 'Y', '2');
inline constexpr uint32_t FOURCC_YUYV = MakeFourcc('Y', 'U', 'Y', 'V');  // the same byte order as YUY2
inline constexpr uint32_t FOURCC_UYVY = MakeFourcc('U', 'Y', 'V', 'Y');
inline constexpr uint32_t FOURCC_YV12 = MakeFourcc('Y', 'V', '1', '2');
static_assert(FOURCC_YUY2 == 0x32595559 && FOURCC_YV12 == 0x32315659, "biCompression values");

// |height| x width pixels of bitCount bits each, packed (no row padding), as biSizeImage counts
// them; 0 for a width, height or bit count that is not positive, INT64_MAX for sizes beyond 64 bits.
constexpr int64_t ImageBytes(int32_t width, int32_t height, int32_t bitCount) {
  if (width <= 0 || height == 0 || bitCount <= 0) return 0;
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  const int64_t pixels = static_cast<int64_t>(width) * rows;  // below 2^62
  if (pixels > std::numeric_limits<int64_t>::max() / bitCount) return std::numeric_limits<int64_t>::max();
  return pixels * bitCount / 8;
}

}  // namespace kb::platform
