// The four-character codes of the pixel layouts we publish, accept or offer (biCompression of a
// bitmap header), as plain numbers so that portable code needs no Windows header.
#pragma once

#include <cstdint>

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

}  // namespace kb::platform
