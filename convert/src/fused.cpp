#include "kb/convert/fused.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "kb/convert/convert.h"

namespace kb::convert {

void ScaleYUY2ToRGB32(const uint8_t* src, int srcRows, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth,
                      int dstHeight) {
  if (src == nullptr || dst == nullptr || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
  // The row picked for each output row, as the scale picks it (fixed point, the last row past
  // the frame at extreme enlargements).
  const int64_t yStep = (static_cast<int64_t>(srcHeight) << 16) / dstHeight + 1;
  const ptrdiff_t srcPitch = static_cast<ptrdiff_t>((srcWidth + 1) / 2) * 4;
  const size_t dstPitch = static_cast<size_t>(dstWidth) * 4;
  // At the same width the scale's columns are the source's own (the step is 1 + 1/65536, below
  // 65536 columns): each row is converted straight into place.
  const bool sameWidth = srcWidth == dstWidth && srcWidth < 65536;
  // One converted source row, with the room the row scale may read past it.
  std::vector<uint8_t> row(sameWidth ? 0 : static_cast<size_t>(srcWidth) * 4 + 64);
  int64_t yAcc = 0;
  int64_t previous = -1;
  for (int r = 0; r < dstHeight; ++r) {
    int64_t sy = yAcc >> 16;
    if (sy > srcHeight - 1) sy = srcHeight - 1;
    uint8_t* out = dst + r * dstPitch;
    if (sy == previous) {
      std::memcpy(out, out - dstPitch, dstPitch);
    } else {
      uint8_t* converted = sameWidth ? out : row.data();
      if (sy >= srcRows) {
        std::memset(converted, 0, static_cast<size_t>(srcWidth) * 4);
      } else {
        // The conversion leaves each pixel's fourth byte alone: 0 here, as in the row buffer.
        if (sameWidth) std::memset(out, 0, dstPitch);
        ConvertYUY2ToRGB32(src + sy * srcPitch, converted, srcWidth, 1, srcWidth);
      }
      if (!sameWidth) ScaleRGB32(row.data(), out, srcWidth, 1, dstWidth, 1);
    }
    previous = sy;
    yAcc += yStep;
  }
}

}  // namespace kb::convert
