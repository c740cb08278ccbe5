/*
 * Flips YUY2 images left to right into a separate buffer, with rows packed at two bytes per pixel.
 * Both entry points pick a row kernel and pass it to one shared loop, which checks the arguments
 * before running it on each row. Bad arguments return -1 before dst is written.
 */
#include "kb/tovix/mirror.h"

#include <cstddef>
#include <cstring>

#include "mirror_rows.h"

namespace kb::tovix {
namespace detail {

void MirrorRowYUY2_C(const uint8_t* src, uint8_t* dst, int pairs) {
  // Filling backwards from the end puts leftover pairs from a vector row at the front of dst,
  // where they belong.
  uint8_t* out = dst + static_cast<ptrdiff_t>(pairs) * 4;
  for (int k = 0; k < pairs; ++k) {
    out -= 4;
    out[0] = src[2];  // the right pixel's luma becomes the left one's
    out[1] = src[1];
    out[2] = src[0];
    out[3] = src[3];
    src += 4;
  }
}

}  // namespace detail

namespace {

using RowFn = void (*)(const uint8_t*, uint8_t*, int);

RowFn RowFor(SimdPath path) {
  switch (path) {
#if defined(__x86_64__) || defined(_M_X64)
    case SimdPath::kAVX512:  // bound by memory: an AVX-512 row measured no faster
    case SimdPath::kAVX2:
      return detail::MirrorRowYUY2_AVX2;
    case SimdPath::kSSE2:
      return detail::MirrorRowYUY2_SSE2;
#endif
    default:
      return detail::MirrorRowYUY2_C;
  }
}

bool Overlap(const uint8_t* a, const uint8_t* b, uint64_t bytes) {
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  // Equal pointers give distance 0 and count as overlap, so mirroring in place is refused.
  return pa < pb ? pb - pa < bytes : pa - pb < bytes;
}

int Mirror(RowFn row, const uint8_t* src, uint8_t* dst, int width, int height) {
  if (src == nullptr || dst == nullptr || width < 1 || height < 1) return -1;
  const uint64_t rowBytes = 2ull * static_cast<uint64_t>(width);
  if (Overlap(src, dst, rowBytes * static_cast<uint64_t>(height))) return -1;
  const int pairs = width / 2;
  for (int r = 0; r < height; ++r) {
    row(src, dst, pairs);
    // At width 5 the kernel covers bytes 0 to 7; bytes 8 and 9 keep their place.
    if (width & 1) std::memcpy(dst + rowBytes - 2, src + rowBytes - 2, 2);
    src += rowBytes;
    dst += rowBytes;
  }
  return 0;
}

}  // namespace

int MirrorYUY2(const uint8_t* src, uint8_t* dst, int width, int height) {
  static const RowFn row = RowFor(BestSimdPath());
  return Mirror(row, src, dst, width, height);
}

int MirrorYUY2On(SimdPath path, const uint8_t* src, uint8_t* dst, int width, int height) {
  // Must precede RowFor, which does not check the CPU.
  if (!SimdPathSupported(path)) return -1;
  return Mirror(RowFor(path), src, dst, width, height);
}

}  // namespace kb::tovix
