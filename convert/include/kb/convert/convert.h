// Pixel arithmetic of the virtual camera: the colour conversion, the two scalers and the frame
// converters that write a frame into an output sample.
//
// Layouts: YUY2 is pixel pairs Y0 U Y1 V; RGB32 is B G R and a fourth byte per pixel; frames in the
// internal layouts are top row first with no padding. Every routine works on buffers its caller
// owns and sizes, allocates nothing, keeps no state and never reports an error; arguments that no
// caller produces (null pointers, sizes below 1, a pitch narrower than the image) make it write
// nothing.
#pragma once
#include <cstdint>

namespace kb::convert {

// A frame converter writes the frame chosen for delivery (already at output size, in the internal
// layout) into an output sample: width x height pixels, rows rowPixels pixels apart, the last image
// row first in memory unless topDown. Returns 0.
using FrameConverter = int (*)(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown);

// YUY2 to 32-bit RGB by the limited-range formula in double precision, clamped and truncated.
// Source rows are whole pixel pairs (an odd width is read as rounded up to a pair) and follow
// each other with no gap; destination rows are dstRowPixels x 4 bytes apart and only the width
// pixels of each are written. The fourth byte of every pixel keeps its value.
void ConvertYUY2ToRGB32(const uint8_t* src, uint8_t* dst, int width, int height, int dstRowPixels);

// Nearest-neighbour stretch of an RGB32 frame to fill dstWidth x dstHeight, stepping in 16.16
// fixed point (step = source size x 65536 / destination size, plus 1). Where that step would run
// past the last source column or row (only at extreme enlargements) the last one is taken. A
// destination size below 1 writes nothing.
void ScaleRGB32(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight);

// Nearest-neighbour scale of a YUY2 frame into the area of a dstWidth x dstHeight frame that lies
// marginX pixels from the left and right and marginY rows from the top and bottom. Every even
// output pixel gets a U sample and every odd one a V sample. Bytes outside the area keep their
// values; an empty area (or a negative margin) writes nothing. Steps and the last-column rule as
// for ScaleRGB32. The source may be read up to 2 bytes past its last row: give it that much room.
void ScaleYUY2(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight, int marginX,
               int marginY);

// Frame converters for 32-bit RGB, 24-bit RGB, YV12 and YUY2 output.
int CopyRGB32Rows(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown);
int ConvertRGB32ToRGB24(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown);
// Y plane (rowPixels x height), then the V plane and the U plane, each height / 2 rows of width / 2
// samples, rows rowPixels / 2 apart. U starts at rowPixels x height x 5 / 4 when rowPixels is even,
// right after the V plane's (rowPixels / 2) x (height / 2) bytes when it is odd. Always top row
// first. Writes nothing past YV12FrameBytes(rowPixels, height).
int ConvertToYV12(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown);
// The bytes of a YV12 frame as ConvertToYV12 lays it out; 0 for sizes below 1.
int64_t YV12FrameBytes(int rowPixels, int height);
// Through FlipHorizontalYUY2Ex (Kestrune_Tovix64.dll beside our module, or built in), one call per
// row when the output pitch is wider than the image. Orientation is not passed on.
int FlipYUY2(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown);

// YUY2 to three planes: luma rows `pitch` bytes apart, chroma rows of width / 2 samples
// pitch / 2 bytes apart (rounded down), each chroma sample the average (rounded down) of two
// source rows.
void ConvertYUY2ToPlanes(const uint8_t* src, uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int width, int height,
                         int pitch);

}  // namespace kb::convert
