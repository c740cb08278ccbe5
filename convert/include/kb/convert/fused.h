// Frame routines that do in one pass over the frame what two of convert.h do one after the other,
// with the same bytes: each works through a small window of pixels that stays in the cache.
#pragma once
#include <cstdint>

namespace kb::convert {

// A YUY2 frame (rows of whole pixel pairs, no gap, top row first) into a 24-bit RGB sample: the
// bytes of ConvertYUY2ToRGB32 into a width x height RGB32 frame followed by ConvertRGB32ToRGB24
// with the same width, height, rowPixels and topDown. Returns 0; writes nothing for arguments no
// caller produces (null pointers, sizes below 1, rowPixels < width).
int ConvertYUY2ToRGB24(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown);

}  // namespace kb::convert
