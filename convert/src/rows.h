// Row kernels. The _C rows are the reference; the vector rows give the same bytes, run whole
// vectors and leave the tail to a narrower row.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#define KB_CONVERT_X86 1
#endif

namespace kb::convert::detail {

// `pairs` YUY2 pixel pairs to 2 x pairs RGB32 pixels; fourth bytes untouched.
using Yuy2ToRgb32Row = void (*)(const uint8_t* src, uint8_t* dst, int pairs);
// `width` RGB32 pixels to RGB24.
using Rgb32ToRgb24Row = void (*)(const uint8_t* src, uint8_t* dst, int width);
// `pairs` YUY2 pixel pairs to 2 x pairs RGB24 pixels: the bytes of the RGB32 row followed by the
// 24-bit step.
using Yuy2ToRgb24Row = void (*)(const uint8_t* src, uint8_t* dst, int pairs);
// The `width` luma samples of a YUY2 row.
using Yuy2ToLumaRow = void (*)(const uint8_t* src, uint8_t* y, int width);
// The chroma of `pairs` pairs of two YUY2 rows, averaged and rounded down.
using Yuy2ToChromaRow = void (*)(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int pairs);
// One destination row of the RGB32 stretch: `count` pixels, source column min(acc >> 16, last)
// for acc = 0, xStep, 2 xStep, ...; srcWidth columns in srcRow.
using ScaleRgb32Row = void (*)(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth);

void YUY2ToRGB32Row_C(const uint8_t* src, uint8_t* dst, int pairs);
void RGB32ToRGB24Row_C(const uint8_t* src, uint8_t* dst, int width);
void YUY2ToLumaRow_C(const uint8_t* src, uint8_t* y, int width);
void YUY2ToChromaRow_C(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int pairs);
void ScaleRGB32Row_C(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth);

// Letterbox scaler row, the plain form: `count` area pixels, chroma chosen by the parity of the
// source column against the output column marginX + j.
void ScaleYUY2Row_C(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth, int marginX);
// The same, two pixels a step without a clamp where none is needed.
void ScaleYUY2Row_Fast(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth, int marginX);

#ifdef KB_CONVERT_X86
void YUY2ToRGB32Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs);
void YUY2ToRGB32Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs);
void RGB32ToRGB24Row_SSE2(const uint8_t* src, uint8_t* dst, int width);
void RGB32ToRGB24Row_AVX2(const uint8_t* src, uint8_t* dst, int width);
void YUY2ToLumaRow_SSE2(const uint8_t* src, uint8_t* y, int width);
void YUY2ToLumaRow_AVX2(const uint8_t* src, uint8_t* y, int width);
void YUY2ToChromaRow_SSE2(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int pairs);
void YUY2ToChromaRow_AVX2(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int pairs);
void ScaleRGB32Row_AVX2(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth);
void YUY2ToRGB32Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs);
void YUY2ToRGB24Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs);
void YUY2ToLumaRow_AVX512(const uint8_t* src, uint8_t* y, int width);
void YUY2ToChromaRow_AVX512(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int pairs);
void ScaleRGB32Row_AVX512(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth);
// The whole letterbox scale (not a row: its shuffles are planned once for all rows).
void ScaleYUY2_AVX2(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                    int marginX, int marginY);
#endif

// A YUY2 to RGB24 row as the two steps, through a window of RGB32 pixels small enough to stay in
// the cache (its fourth bytes are never read).
template <Yuy2ToRgb32Row ToRgb32, Rgb32ToRgb24Row ToRgb24>
void YUY2ToRGB24Row_Windowed(const uint8_t* src, uint8_t* dst, int pairs) {
  constexpr int kWindowPairs = 1024;
  alignas(64) uint8_t window[kWindowPairs * 8];
  for (int k = 0; k < pairs; k += kWindowPairs) {
    const int n = pairs - k < kWindowPairs ? pairs - k : kWindowPairs;
    ToRgb32(src + 4 * static_cast<ptrdiff_t>(k), window, n);
    ToRgb24(window, dst + 6 * static_cast<ptrdiff_t>(k), 2 * n);
  }
}

// Columns 0 .. n-1 with acc >> 16 still inside a row of srcWidth columns.
inline int ColumnsInside(int count, int64_t xStep, int srcWidth) {
  const int64_t limit = static_cast<int64_t>(srcWidth) << 16;
  const int64_t inside = (limit + xStep - 1) / xStep;
  return inside < count ? static_cast<int>(inside) : count;
}

}  // namespace kb::convert::detail
