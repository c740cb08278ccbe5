// The YUY2 mirror that every YUY2 output frame passes through (built in, and exported by
// Kestrune_Tovix64.dll as FlipHorizontalYUY2Ex).
#pragma once
#include <cstdint>

#include "kb/tovix/cpu.h"

namespace kb::tovix {

// Mirrors a YUY2 image left to right: in each row the pixel pairs come in reverse order and the
// two luma samples of each pair swap places, the pair's chroma staying with it. Rows are
// 2 x width bytes in both images, top row first. With an odd width the pairs before the lone last
// pixel are mirrored and that pixel's two bytes are copied where they are.
// Returns 0 when the image was written; -1, writing nothing, when a pointer is null, a size is
// below 1 or the two images overlap.
int MirrorYUY2(const uint8_t* src, uint8_t* dst, int width, int height);

// The same on one given path (tests and benchmarks); -1 when this CPU cannot run it.
int MirrorYUY2On(SimdPath path, const uint8_t* src, uint8_t* dst, int width, int height);

}  // namespace kb::tovix
