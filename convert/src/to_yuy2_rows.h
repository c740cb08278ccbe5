// Row kernels into YUY2. The _C rows are the reference; the vector rows give the same bytes, run
// whole vectors and leave the tail to the reference row.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rows.h"

namespace kb::convert::detail {

// The colour formula of to_yuy2.h in integers, one place for every path.
constexpr int kYR = 8420, kYG = 16529, kYB = 3203, kYOffset = 554762;  // >> 15
constexpr int kUR = -4857, kUG = -9534, kUB = 14391;                  // on pair sums, >> 16
constexpr int kVR = 14391, kVG = -12055, kVB = -2336;
constexpr int kCOffset = 8421376;

// The formula keeps every result in 16..240 whatever the input (Y at most 236), so the clamp never
// acts; the vector rows rely on that and do not saturate.
inline uint8_t ClampShifted(int value, int shift) {
  int v = value >> shift;  // arithmetic: the vector paths shift alike
  v = v < 0 ? 0 : v;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// One pair of pixels (r, g, b each) into Y0 U Y1 V.
inline void RgbPairToYUY2(int r0, int g0, int b0, int r1, int g1, int b1, uint8_t* out) {
  out[0] = ClampShifted(kYR * r0 + kYG * g0 + kYB * b0 + kYOffset, 15);
  out[2] = ClampShifted(kYR * r1 + kYG * g1 + kYB * b1 + kYOffset, 15);
  const int rs = r0 + r1, gs = g0 + g1, bs = b0 + b1;
  out[1] = ClampShifted(kUR * rs + kUG * gs + kUB * bs + kCOffset, 16);
  out[3] = ClampShifted(kVR * rs + kVG * gs + kVB * bs + kCOffset, 16);
}

// `pairs` pixel pairs of a packed row into YUY2.
using PackedToYUY2Row = void (*)(const uint8_t* src, uint8_t* dst, int pairs);
// Luma row and interleaved chroma row (NV12).
using SemiPlanarToYUY2Row = void (*)(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int pairs);
// Luma row and its two chroma rows (I420).
using PlanarToYUY2Row = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int pairs);

void BGRAToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs);
void RGBAToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs);
void BGR24ToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs);
void RGB24ToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs);
void YUY2ToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs);
void UYVYToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs);
void NV12ToYUY2Row_C(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int pairs);
void I420ToYUY2Row_C(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int pairs);

#ifdef KB_CONVERT_X86
void BGRAToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs);
void RGBAToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs);
void BGR24ToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs);
void RGB24ToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs);
void UYVYToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs);
void NV12ToYUY2Row_SSE2(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int pairs);
void I420ToYUY2Row_SSE2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int pairs);
void BGRAToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs);
void RGBAToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs);
void BGR24ToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs);
void RGB24ToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs);
void UYVYToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs);
void NV12ToYUY2Row_AVX2(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int pairs);
void I420ToYUY2Row_AVX2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int pairs);
// AVX-512 for the colour conversions only (the interleaving rows are bound by memory).
void BGRAToYUY2Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs);
void RGBAToYUY2Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs);
void BGR24ToYUY2Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs);
void RGB24ToYUY2Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs);
#endif

}  // namespace kb::convert::detail
