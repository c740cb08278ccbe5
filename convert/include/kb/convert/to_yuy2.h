// Conversions of a sender's pixels into the bridge's YUY2 frames: packed RGB (BGRA/BGRX, RGBA,
// BGR24, RGB24), the YUV layouts YUY2, UYVY, NV12 and I420. Plain reference rows and fast paths chosen at
// run time that give the same bytes.
//
// Colour: BT.601 limited range, the inverse of the camera's YUY2-to-RGB formula
// (R = 1.164 (Y - 16) + 1.596 (V - 128), G = 1.164 (Y - 16) - 0.813 (V - 128) - 0.391 (U - 128),
// B = 1.164 (Y - 16) + 2.018 (U - 128)), in 15-bit fixed point:
//   Y = (8420 R + 16529 G + 3203 B + 554762) >> 15
//   U = (-4857 (R0 + R1) - 9534 (G0 + G1) + 14391 (B0 + B1) + 8421376) >> 16
//   V = (14391 (R0 + R1) - 12055 (G0 + G1) - 2336 (B0 + B1) + 8421376) >> 16
// The luma offset is 16, half a step for rounding and 0.43 that the camera's truncation takes
// back off. Every RGB triple lands in Y 16..236 (white is 236, which the camera shows as 255) and
// U, V 16..240; a pair of one colour comes back within 2 levels a channel (99.6 % within 1).
// Chroma siting: horizontally between the two pixels of a pair (their average); for NV12 and I420
// each chroma row serves the two luma rows it lies between (row r takes chroma row r / 2).
#pragma once
#include <cstddef>
#include <cstdint>

#include "kb/tovix/cpu.h"

namespace kb::convert {

enum class SendFormat { kBGRA, kRGBA, kBGR24, kYUY2, kUYVY, kNV12, kI420, kRGB24 };
constexpr int kSendFormatCount = 8;

// A source picture: up to three planes, each given by its top row and the signed distance from
// one row to the next (negative for a bottom-up buffer). Packed formats use plane 0; NV12 plane 0
// (luma) and 1 (interleaved U, V); I420 planes 0 (Y), 1 (U) and 2 (V).
struct SourcePlanes {
  const uint8_t* row[3] = {nullptr, nullptr, nullptr};
  ptrdiff_t step[3] = {0, 0, 0};
};

// Bytes of one row of plane `plane` of a width-pixel picture.
size_t PlaneRowBytes(SendFormat format, int plane, int width);
// Rows of plane `plane` of a height-row picture; 0 when the format has no such plane.
int PlaneRows(SendFormat format, int plane, int height);

// One frame into dst (YUY2, 2 x width bytes a row, top row first). width must be even and above 0.
using ToYUY2Frame = void (*)(const SourcePlanes& src, uint8_t* dst, int width, int height);

struct ToYUY2Routines {
  ToYUY2Frame frame[kSendFormatCount];  // indexed by SendFormat
};

// kPlain gives the reference rows; null when this CPU cannot run the path.
const ToYUY2Routines* ToYUY2RoutinesFor(tovix::SimdPath path);
// The fastest path of this CPU.
void ConvertToYUY2(SendFormat format, const SourcePlanes& src, uint8_t* dst, int width, int height);

}  // namespace kb::convert
