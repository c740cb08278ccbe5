/*
 * Scalar row kernels that convert YUY2 to RGB32, drop the fourth byte of RGB32, split YUY2 into
 * luma and chroma, and stretch rows by nearest column. They share no state, and each call handles
 * one output row, or one chroma row from two source rows. The stretches step a 16.16 accumulator
 * across the source and clamp to its last column.
 */
#include <cstring>

#include "color.h"
#include "rows.h"

namespace kb::convert::detail {

// Each four-byte group holds Y0 U Y1 V, so both pixels take the same U and V and differ only in
// luma.
void YUY2ToRGB32Row_C(const uint8_t* src, uint8_t* dst, int pairs) {
  for (int p = 0; p < pairs; ++p) {
    ConvertPixel(src[0], src[1], src[3], dst);
    ConvertPixel(src[2], src[1], src[3], dst + 4);
    src += 4;
    dst += 8;
  }
}

void RGB32ToRGB24Row_C(const uint8_t* src, uint8_t* dst, int width) {
  for (int j = 0; j < width; ++j) {
    dst[3 * j] = src[4 * j];
    dst[3 * j + 1] = src[4 * j + 1];
    dst[3 * j + 2] = src[4 * j + 2];
  }
}

void YUY2ToLumaRow_C(const uint8_t* src, uint8_t* y, int width) {
  for (int j = 0; j < width; ++j) y[j] = src[2 * j];
}

// The sums are formed as int, so 255 + 255 does not wrap; 1 and 2 average to 1.
void YUY2ToChromaRow_C(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int pairs) {
  for (int j = 0; j < pairs; ++j) {
    u[j] = static_cast<uint8_t>((a[4 * j + 1] + b[4 * j + 1]) / 2);
    v[j] = static_cast<uint8_t>((a[4 * j + 3] + b[4 * j + 3]) / 2);
  }
}

// With srcWidth 4 and xStep 98304 (1.5 columns), successive outputs read columns 0, 1, 3, then 4
// clamped to 3.
void ScaleRGB32Row_C(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth) {
  int64_t acc = 0;
  const int64_t last = srcWidth - 1;
  for (int c = 0; c < count; ++c) {
    int64_t sx = acc >> 16;
    if (sx > last) sx = last;
    std::memcpy(dst + 4 * c, srcRow + 4 * sx, 4);
    acc += xStep;
  }
}

void ScaleYUY2Row_C(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth, int marginX) {
  int64_t acc = 0;
  const int64_t last = srcWidth - 1;
  for (int j = 0; j < count; ++j) {
    int64_t sx = acc >> 16;
    if (sx > last) sx = last;
    dst[2 * j] = srcRow[2 * sx];
    // The neighbour's chroma when the source and output columns differ in parity.
    const bool neighbour = ((sx ^ (static_cast<int64_t>(marginX) + j)) & 1) != 0;
    dst[2 * j + 1] = srcRow[2 * sx + (neighbour ? 3 : 1)];
    acc += xStep;
  }
}

void ScaleYUY2Row_Fast(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth, int marginX) {
  // xStep must be positive, as it is a divisor here. For srcWidth 4 and xStep 98304 this gives 3,
  // so only one pair runs unclamped and the loop below takes the rest.
  const int inside = ColumnsInside(count, xStep, srcWidth);
  // Output column marginX + j: its parity alternates from marginX & 1.
  const uint32_t parity0 = static_cast<uint32_t>(marginX) & 1u;
  int64_t acc = 0;
  int j = 0;
  for (; j + 2 <= inside; j += 2) {
    const uint32_t s0 = static_cast<uint32_t>(acc >> 16);
    const uint32_t s1 = static_cast<uint32_t>((acc + xStep) >> 16);
    const uint8_t* p0 = srcRow + 2 * s0;
    const uint8_t* p1 = srcRow + 2 * s1;
    dst[2 * j] = p0[0];
    // Picks offset 1 or 3 without a branch. Since j is even here, parity0 alone is the output
    // column's parity; the second pixel flips it with ^ 1u.
    dst[2 * j + 1] = p0[1 + 2 * ((s0 ^ parity0) & 1u)];
    dst[2 * j + 2] = p1[0];
    dst[2 * j + 3] = p1[1 + 2 * ((s1 ^ parity0 ^ 1u) & 1u)];
    acc += 2 * xStep;
  }
  // The rest, clamped, continuing the same accumulator.
  const int64_t last = srcWidth - 1;
  for (; j < count; ++j) {
    int64_t sx = acc >> 16;
    if (sx > last) sx = last;
    dst[2 * j] = srcRow[2 * sx];
    const bool neighbour = ((sx ^ (static_cast<int64_t>(marginX) + j)) & 1) != 0;
    dst[2 * j + 1] = srcRow[2 * sx + (neighbour ? 3 : 1)];
    acc += xStep;
  }
}

}  // namespace kb::convert::detail
