// Frame routines that do in one pass over the frame what two of convert.h do one after the other,
// with the same bytes: straight from row to row where a vector row can, else through a small
// window of pixels that stays in the cache.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kb::convert {

// A YUY2 frame (rows of whole pixel pairs, no gap, top row first) into a 24-bit RGB sample: the
// bytes of ConvertYUY2ToRGB32 into a width x height RGB32 frame followed by ConvertRGB32ToRGB24
// with the same width, height, rowPixels and topDown. Returns 0; writes nothing for arguments no
// caller produces (null pointers, sizes below 1, rowPixels < width).
int ConvertYUY2ToRGB24(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown);

// The bytes of ConvertYUY2ToRGB24(src, dst, width, height, rowPixels, topDown) and of
// CopyFrame(copy, src, copyBytes), made a band of rows at a time: each band is read from memory
// once, for both. Bytes to copy past the frame's rows are copied after them. src must hold the
// frame's rows and copyBytes; without a valid conversion (as ConvertYUY2ToRGB24 has it) only the
// copy is made.
void ConvertYUY2ToRGB24WithCopy(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown,
                                uint8_t* copy, size_t copyBytes);

// The bytes of FlipYUY2(src, dst, width, height, rowPixels, 1) and of CopyFrame(copy, src,
// copyBytes), a band of rows at a time in the same way. width is even (whole pixel pairs); with
// another width or no valid mirror only the copy is made.
void FlipYUY2WithCopy(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, uint8_t* copy,
                      size_t copyBytes);

// A YUY2 frame scaled into a dstWidth x dstHeight RGB32 frame: the bytes of ConvertYUY2ToRGB32 of
// its first srcRows rows into a srcWidth x srcHeight RGB32 frame whose other rows are 0, followed
// by ScaleRGB32 to the destination size. Only the source rows the scale picks are converted, one
// at a time. Writes nothing for arguments no caller produces (null pointers, sizes below 1).
void ScaleYUY2ToRGB32(const uint8_t* src, int srcRows, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth,
                      int dstHeight);
// ScaleYUY2ToRGB32 followed by CopyRGB32Rows(dst, rows, dstWidth, dstHeight, rowPixels, topDown),
// a band of rows at a time, each copied while it is still in the cache. Without rows, or with
// rowPixels below dstWidth, only the scale is made.
void ScaleYUY2ToRGB32WithRows(const uint8_t* src, int srcRows, uint8_t* dst, int srcWidth, int srcHeight,
                              int dstWidth, int dstHeight, uint8_t* rows, int rowPixels, int topDown);
// The rows ScaleYUY2ToRGB32WithRows copies into rows, without the whole frame: the scale runs
// through two bands of rows in turn in scratch (ScaleRowsScratchBytes(dstWidth) bytes), which stay
// in the cache. Nothing is written without rows or scratch, or with rowPixels below dstWidth.
size_t ScaleRowsScratchBytes(int dstWidth);
void ScaleYUY2ToRGB32Rows(const uint8_t* src, int srcRows, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                          uint8_t* rows, int rowPixels, int topDown, uint8_t* scratch);

}  // namespace kb::convert
