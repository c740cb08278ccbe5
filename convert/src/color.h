// The colour formula, in one place so that every path rounds exactly alike. This file must be
// compiled with floating-point contraction off (no fused multiply-add): the formula's products
// and sums are rounded one by one, as written.
#pragma once
#include <cstdint>

namespace kb::convert::detail {

// Clamped to [0, 255], then truncated toward zero: 254.9 gives 254.
static inline uint8_t ClampToByte(double x) {
  if (x < 0.0) x = 0.0;
  if (x > 255.0) x = 255.0;
  return static_cast<uint8_t>(static_cast<int>(x));
}

// One pixel: its luma and its pair's chroma to B, G, R at out[0..2].
static inline void ConvertPixel(int luma, int cb, int cr, uint8_t* out) {
  const double y = (luma - 16.0) * 1.164;
  const double u = cb - 128.0;
  const double v = cr - 128.0;
  out[0] = ClampToByte(y + 2.018 * u);
  out[1] = ClampToByte((y - 0.813 * v) - 0.391 * u);
  out[2] = ClampToByte(y + 1.596 * v);
}

// The same bytes as ConvertPixel for the fast paths' exceptions: truncating first and clamping
// the integer gives what clamping first gives for every value the formula can produce, and needs
// no branch.
static inline uint8_t TruncateToByte(double x) {
  int i = static_cast<int>(x);
  i = i < 0 ? 0 : i;
  i = i > 255 ? 255 : i;
  return static_cast<uint8_t>(i);
}

static inline void ConvertPixelNoBranch(int luma, int cb, int cr, uint8_t* out) {
  const double y = (luma - 16.0) * 1.164;
  const double u = cb - 128.0;
  const double v = cr - 128.0;
  out[0] = TruncateToByte(y + 2.018 * u);
  out[1] = TruncateToByte((y - 0.813 * v) - 0.391 * u);
  out[2] = TruncateToByte(y + 1.596 * v);
}

}  // namespace kb::convert::detail
