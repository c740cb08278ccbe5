/*
 * Sends each public pixel routine through one table of function pointers, picked for this CPU on
 * the first call and kept for the life of the process. The forwarding functions pass their
 * arguments on unchanged, so size and null checks are left to the routine in the table. The mirror
 * is the exception: it checks its own arguments and calls a flip function obtained from the
 * loader.
 */
#include "kb/convert/convert.h"

#include <cstddef>

#include "frames.h"
#include "kb/convert/fused.h"
#include "kb/convert/paths.h"
#include "kb/tovix/loader.h"

namespace kb::convert {
namespace {

// The function-local static is initialised once, even when several threads make the first call
// together. RoutinesFor returns null for a path the CPU cannot run, so the dereference relies on
// BestSimdPath naming a supported one.
const ConvertRoutines& Active() {
  static const ConvertRoutines& routines = *RoutinesFor(tovix::BestSimdPath());
  return routines;
}

}  // namespace

void ConvertYUY2ToRGB32(const uint8_t* src, uint8_t* dst, int width, int height, int dstRowPixels) {
  Active().convertYUY2ToRGB32(src, dst, width, height, dstRowPixels);
}

void ScaleRGB32(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
  Active().scaleRGB32(src, dst, srcWidth, srcHeight, dstWidth, dstHeight);
}

void ScaleYUY2(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight, int marginX,
               int marginY) {
  Active().scaleYUY2(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, marginX, marginY);
}

int CopyRGB32Rows(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown) {
  return Active().copyRGB32Rows(src, dst, width, height, rowPixels, topDown);
}

int ConvertRGB32ToRGB24(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown) {
  return Active().convertRGB32ToRGB24(src, dst, width, height, rowPixels, topDown);
}

// The banded copy in fused.cpp calls this once per band, so height may be a band's 16 rows or
// fewer, with dst already at that band's output.
int ConvertYUY2ToRGB24(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown) {
  return Active().convertYUY2ToRGB24(src, dst, width, height, rowPixels, topDown);
}

int ConvertToYV12(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown) {
  return Active().convertToYV12(src, dst, width, height, rowPixels, topDown);
}

// For 5 x 4 this gives 20 luma bytes plus two chroma planes of 2 x 2, 28 in all.
int64_t YV12FrameBytes(int rowPixels, int height) { return detail::YV12Bytes(rowPixels, height); }

void ConvertYUY2ToPlanes(const uint8_t* src, uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int width, int height,
                         int pitch) {
  Active().convertYUY2ToPlanes(src, yPlane, uPlane, vPlane, width, height, pitch);
}

int FlipYUY2(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int /*topDown*/) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 || rowPixels < width) return 0;
  const FlipHorizontalYUY2ExFn flip = tovix::ResolvedFlip();
  if (rowPixels == width) {
    flip(src, dst, width, height);
    return 0;
  }
  // The library knows no pitch: a wider output row gets one call per row, or the picture would
  // shear by the padding on every row.
  const ptrdiff_t srcPitch = static_cast<ptrdiff_t>(width) * 2;
  // With width 640 and rowPixels 672, source rows lie 1280 bytes apart and output rows 1344.
  const ptrdiff_t dstPitch = static_cast<ptrdiff_t>(rowPixels) * 2;
  for (int r = 0; r < height; ++r) flip(src + r * srcPitch, dst + r * dstPitch, width, 1);
  return 0;
}

}  // namespace kb::convert
