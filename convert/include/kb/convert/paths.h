// The routines of one code path, for tests and benchmarks that hold the paths side by side.
#pragma once
#include "kb/convert/convert.h"
#include "kb/tovix/cpu.h"

namespace kb::convert {

struct ConvertRoutines {
  void (*convertYUY2ToRGB32)(const uint8_t* src, uint8_t* dst, int width, int height, int dstRowPixels);
  void (*scaleRGB32)(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight);
  void (*scaleYUY2)(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                    int marginX, int marginY);
  void (*convertYUY2ToPlanes)(const uint8_t* src, uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int width,
                              int height, int pitch);
  FrameConverter copyRGB32Rows;
  FrameConverter convertRGB32ToRGB24;
  FrameConverter convertToYV12;
  FrameConverter convertYUY2ToRGB24;
};

// kPlain gives the reference routines, the others the fast paths; null when this CPU cannot run
// the path. The public functions of convert.h use the best supported path.
const ConvertRoutines* RoutinesFor(tovix::SimdPath path);

}  // namespace kb::convert
