// Frame loops shared by the reference and the fast paths; the rows they call decide the speed.
#pragma once
#include <cstring>

#include "color.h"
#include "kb/convert/copy.h"
#include "rows.h"

namespace kb::convert::detail {

// 16.16 step: the quotient first, then 1 added.
inline int64_t Step(int from, int to) { return (static_cast<int64_t>(from) << 16) / to + 1; }

template <Yuy2ToRgb32Row Row>
void ConvertYUY2ToRGB32Frame(const uint8_t* src, uint8_t* dst, int width, int height, int dstRowPixels) {
  if (src == nullptr || dst == nullptr || height <= 0 || width <= 0 || dstRowPixels < width) return;
  const ptrdiff_t pitch = static_cast<ptrdiff_t>(dstRowPixels) * 4;
  // Source rows are whole pairs (an odd width is read as rounded up) and follow each other.
  const ptrdiff_t srcPitch = static_cast<ptrdiff_t>((width - 1) / 2 + 1) * 4;
  const int pairs = width / 2;
  for (int r = 0; r < height; ++r) {
    const uint8_t* in = src + r * srcPitch;
    uint8_t* out = dst + r * pitch;
    Row(in, out, pairs);
    // A lone last pixel takes its pair's chroma; the pair's second pixel would lie past the row.
    if (width & 1) ConvertPixel(in[4 * pairs], in[4 * pairs + 1], in[4 * pairs + 3], out + 8 * pairs);
  }
}

// YUY2 straight to RGB24 rows of rowPixels pixels, bottom-up unless topDown: the bytes of
// ConvertYUY2ToRGB32 followed by ConvertRGB32ToRGB24.
template <Yuy2ToRgb24Row Row>
int ConvertYUY2ToRGB24Frame(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 || rowPixels < width) return 0;
  const ptrdiff_t srcPitch = static_cast<ptrdiff_t>((width - 1) / 2 + 1) * 4;
  const ptrdiff_t dstPitch = static_cast<ptrdiff_t>(rowPixels) * 3;
  const int pairs = width / 2;
  for (int r = 0; r < height; ++r) {
    const uint8_t* in = src + r * srcPitch;
    uint8_t* out = dst + (topDown ? r : height - 1 - r) * dstPitch;
    Row(in, out, pairs);
    if (width & 1) {
      // A lone last pixel takes its pair's chroma, as in the RGB32 frame.
      uint8_t last[4];
      ConvertPixel(in[4 * pairs], in[4 * pairs + 1], in[4 * pairs + 3], last);
      std::memcpy(out + 6 * pairs, last, 3);
    }
  }
  return 0;
}

template <Rgb32ToRgb24Row Row>
int ConvertRGB32ToRGB24Frame(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 || rowPixels < width) return 0;
  ptrdiff_t step = static_cast<ptrdiff_t>(rowPixels) * 3;
  uint8_t* out = dst;
  if (!topDown) {
    out = dst + (height - 1) * step;
    step = -step;
  }
  for (int r = 0; r < height; ++r) {
    Row(src, out, width);
    src += static_cast<ptrdiff_t>(width) * 4;
    out += step;
  }
  return 0;
}

// The reference takes the rows in order, chroma row i beside luma row i; `rowPairs` (the fast
// paths) takes luma rows 2i and 2i + 1 with chroma row i, so that each source row is read from
// memory once. The bytes written are the same.
template <Yuy2ToLumaRow Luma, Yuy2ToChromaRow Chroma, bool rowPairs>
void ConvertYUY2ToPlanesFrame(const uint8_t* src, uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int width,
                              int height, int pitch) {
  if (src == nullptr || yPlane == nullptr || uPlane == nullptr || vPlane == nullptr || width <= 0 || height <= 0 ||
      pitch < width) {
    return;
  }
  const ptrdiff_t rowBytes = static_cast<ptrdiff_t>(width) * 2;
  const int chromaRows = height / 2;
  // Chroma rows are pitch / 2 apart (rounded down), so a plane of (pitch / 2) x (height / 2) holds
  // them for every pitch; rows at (i x pitch) / 2 would drift past it when the pitch is odd.
  const ptrdiff_t chromaPitch = pitch / 2;
  if (rowPairs) {
    for (int i = 0; i < chromaRows; ++i) {
      const uint8_t* a = src + 2 * i * rowBytes;
      Luma(a, yPlane + static_cast<ptrdiff_t>(2 * i) * pitch, width);
      Luma(a + rowBytes, yPlane + static_cast<ptrdiff_t>(2 * i + 1) * pitch, width);
      Chroma(a, a + rowBytes, uPlane + i * chromaPitch, vPlane + i * chromaPitch, width / 2);
    }
    if (height & 1) {
      Luma(src + (height - 1) * rowBytes, yPlane + static_cast<ptrdiff_t>(height - 1) * pitch, width);
    }
    return;
  }
  for (int i = 0; i < height; ++i) {
    Luma(src + i * rowBytes, yPlane + static_cast<ptrdiff_t>(i) * pitch, width);
    if (i < chromaRows) {
      const uint8_t* a = src + 2 * i * rowBytes;
      Chroma(a, a + rowBytes, uPlane + i * chromaPitch, vPlane + i * chromaPitch, width / 2);
    }
  }
}

// Where the U plane starts, after the luma and V planes. With an even pitch at planeSize x 5 / 4;
// with an odd one right after the V plane, since planeSize / 4 would run the U plane's last row
// past the frame that a planar layout of (rowPixels / 2) x (height / 2) chroma takes.
inline int64_t YV12UOffset(int rowPixels, int height) {
  const int64_t planeSize = static_cast<int64_t>(height) * rowPixels;
  if (rowPixels % 2 == 0) return planeSize + planeSize / 4;
  return planeSize + static_cast<int64_t>(rowPixels / 2) * (height / 2);
}

inline int64_t YV12Bytes(int rowPixels, int height) {
  if (rowPixels <= 0 || height <= 0) return 0;
  return YV12UOffset(rowPixels, height) + static_cast<int64_t>(rowPixels / 2) * (height / 2);
}

template <void (*Planes)(const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int, int, int)>
int ConvertToYV12Frame(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int /*topDown*/) {
  if (dst == nullptr || height <= 0 || rowPixels <= 0) return 0;
  const ptrdiff_t planeSize = static_cast<ptrdiff_t>(height) * rowPixels;
  Planes(src, dst, dst + YV12UOffset(rowPixels, height), dst + planeSize, width, height, rowPixels);
  return 0;
}

inline int CopyRGB32RowsFrame(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 || rowPixels < width) return 0;
  ptrdiff_t step = static_cast<ptrdiff_t>(rowPixels) * 4;
  uint8_t* out = dst;
  if (!topDown) {
    out = dst + (height - 1) * step;
    step = -step;
  }
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (int r = 0; r < height; ++r) {
    CopyFrame(out, src, rowBytes);
    src += rowBytes;
    out += step;
  }
  return 0;
}

inline bool ScaleSizesValid(const uint8_t* src, const uint8_t* dst, int srcWidth, int srcHeight, int dstWidth,
                            int dstHeight) {
  return src != nullptr && dst != nullptr && srcWidth > 0 && srcHeight > 0 && dstWidth > 0 && dstHeight > 0;
}

// The letterbox area inside the destination; false when there is none (margins are summed in 64
// bits, so no margin however large wraps round into an area).
inline bool LetterboxArea(const uint8_t* src, const uint8_t* dst, int srcWidth, int srcHeight, int dstWidth,
                          int dstHeight, int marginX, int marginY, int* areaWidth, int* areaHeight) {
  if (!ScaleSizesValid(src, dst, srcWidth, srcHeight, dstWidth, dstHeight) || marginX < 0 || marginY < 0) return false;
  const int64_t w = static_cast<int64_t>(dstWidth) - 2 * static_cast<int64_t>(marginX);
  const int64_t h = static_cast<int64_t>(dstHeight) - 2 * static_cast<int64_t>(marginY);
  if (w <= 0 || h <= 0) return false;
  *areaWidth = static_cast<int>(w);
  *areaHeight = static_cast<int>(h);
  return true;
}

// The stretch; rows that fall on the same source row as the row before are copies of it when
// `repeatRows` (the fast paths), computed again otherwise (the reference).
template <ScaleRgb32Row Row, bool repeatRows>
void ScaleRGB32Frame(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
  if (!ScaleSizesValid(src, dst, srcWidth, srcHeight, dstWidth, dstHeight)) return;
  const int64_t xStep = Step(srcWidth, dstWidth);
  const int64_t yStep = Step(srcHeight, dstHeight);
  const size_t srcPitch = static_cast<size_t>(srcWidth) * 4;
  const size_t dstPitch = static_cast<size_t>(dstWidth) * 4;
  int64_t yAcc = 0;
  int64_t previous = -1;
  for (int r = 0; r < dstHeight; ++r) {
    int64_t sy = yAcc >> 16;
    if (sy > srcHeight - 1) sy = srcHeight - 1;  // only past the frame at extreme enlargements
    uint8_t* out = dst + r * dstPitch;
    if (repeatRows && sy == previous) {
      std::memcpy(out, out - dstPitch, dstPitch);
    } else {
      Row(src + sy * srcPitch, out, dstWidth, xStep, srcWidth);
    }
    previous = sy;
    yAcc += yStep;
  }
}

template <void (*Row)(const uint8_t*, uint8_t*, int, int64_t, int, int), bool repeatRows>
void ScaleYUY2Frame(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                    int marginX, int marginY) {
  int areaWidth = 0, areaHeight = 0;
  if (!LetterboxArea(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, marginX, marginY, &areaWidth, &areaHeight)) {
    return;
  }
  const int64_t xStep = Step(srcWidth, areaWidth);
  const int64_t yStep = Step(srcHeight, areaHeight);
  const size_t srcPitch = static_cast<size_t>(srcWidth) * 2;
  const size_t dstPitch = static_cast<size_t>(dstWidth) * 2;
  uint8_t* area = dst + static_cast<size_t>(marginY) * dstPitch + 2 * static_cast<size_t>(marginX);
  const size_t areaBytes = static_cast<size_t>(areaWidth) * 2;
  int64_t yAcc = 0;
  int64_t previous = -1;
  for (int r = 0; r < areaHeight; ++r) {
    int64_t sy = yAcc >> 16;
    if (sy > srcHeight - 1) sy = srcHeight - 1;
    uint8_t* out = area + r * dstPitch;
    if (repeatRows && sy == previous) {
      std::memcpy(out, out - dstPitch, areaBytes);
    } else {
      Row(src + sy * srcPitch, out, areaWidth, xStep, srcWidth, marginX);
    }
    previous = sy;
    yAcc += yStep;
  }
}

}  // namespace kb::convert::detail
