#include "kb/convert/fused.h"

#include <cstddef>

#include "kb/convert/convert.h"

namespace kb::convert {

namespace {

// Pixels of one window: an even count, so that every window starts on a pixel pair; a whole row
// of the usual sizes, so that each row costs two calls, and small enough to stay in the cache.
constexpr int kWindow = 2048;

}  // namespace

int ConvertYUY2ToRGB24(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 || rowPixels < width) return 0;
  // The fourth byte of each RGB32 pixel is never read by the 24-bit step: its value is free.
  alignas(64) uint8_t window[kWindow * 4 + 64];
  const ptrdiff_t srcPitch = static_cast<ptrdiff_t>((width + 1) / 2) * 4;
  const ptrdiff_t dstPitch = static_cast<ptrdiff_t>(rowPixels) * 3;
  for (int r = 0; r < height; ++r) {
    const uint8_t* in = src + r * srcPitch;
    uint8_t* out = dst + (topDown ? r : height - 1 - r) * dstPitch;
    for (int x = 0; x < width; x += kWindow) {
      const int n = width - x < kWindow ? width - x : kWindow;
      ConvertYUY2ToRGB32(in + static_cast<ptrdiff_t>(x) * 2, window, n, 1, n);
      ConvertRGB32ToRGB24(window, out + static_cast<ptrdiff_t>(x) * 3, n, 1, n, 1);
    }
  }
  return 0;
}

}  // namespace kb::convert
