// The letterbox scaler for AVX2 machines. Every row takes the same source columns, so the byte
// shuffles that gather 8 output pixels are worked out once per strip of columns and applied to
// every row; blocks a shuffle cannot reach (windows past the row, spans over 32 bytes) and the
// tail are done column by column.
#include "frames.h"

#ifdef KB_CONVERT_X86
#include <immintrin.h>

#include <algorithm>

namespace kb::convert::detail {
namespace {

// 8 output pixels from the 32 source bytes at `base`: bytes 0-15 through `lo`, 16-31 through
// `hi`; base < 0 marks a block left to the plain columns.
struct GatherBlock {
  alignas(16) uint8_t lo[16];
  alignas(16) uint8_t hi[16];
  ptrdiff_t base;
};

constexpr int kStripBlocks = 128;  // 1024 columns, 4.5 KB of shuffles

inline int64_t SourceColumn(int j, int64_t xStep, int64_t last) { return std::min((j * xStep) >> 16, last); }

// Area columns [j0, j0 + count) of one row, as the reference does them.
inline void PlainColumns(const uint8_t* row, uint8_t* out, int j0, int count, int64_t xStep, int64_t last,
                         int marginX) {
  for (int i = 0; i < count; ++i) {
    const int j = j0 + i;
    const int64_t sx = SourceColumn(j, xStep, last);
    out[2 * i] = row[2 * sx];
    const bool neighbour = ((sx ^ (static_cast<int64_t>(marginX) + j)) & 1) != 0;
    out[2 * i + 1] = row[2 * sx + (neighbour ? 3 : 1)];
  }
}

void PlanBlock(GatherBlock& block, int j0, int64_t xStep, int64_t last, int marginX, ptrdiff_t rowBytes) {
  block.base = -1;
  const int64_t first = (static_cast<int64_t>(j0) * xStep) >> 16;
  const int64_t end = (static_cast<int64_t>(j0 + 7) * xStep) >> 16;
  if (end > last) return;  // clamped columns: plain
  const ptrdiff_t base = static_cast<ptrdiff_t>(2 * first);
  if (base + 32 > rowBytes) return;  // the window would leave the row
  for (int i = 0; i < 8; ++i) {
    const int j = j0 + i;
    const int64_t sx = (static_cast<int64_t>(j) * xStep) >> 16;
    const bool neighbour = ((sx ^ (static_cast<int64_t>(marginX) + j)) & 1) != 0;
    const int offsets[2] = {static_cast<int>(2 * sx - base), static_cast<int>(2 * sx + (neighbour ? 3 : 1) - base)};
    for (int k = 0; k < 2; ++k) {
      const int o = offsets[k];
      if (o > 31) return;
      // pshufb writes zero for a control byte with its top bit set.
      block.lo[2 * i + k] = static_cast<uint8_t>(o < 16 ? o : 0x80);
      block.hi[2 * i + k] = static_cast<uint8_t>(o >= 16 ? o - 16 : 0x80);
    }
  }
  block.base = base;
}

}  // namespace

__attribute__((target("avx2"))) void ScaleYUY2_AVX2(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight,
                                                    int dstWidth, int dstHeight, int marginX, int marginY) {
  int areaWidth = 0, areaHeight = 0;
  if (!LetterboxArea(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, marginX, marginY, &areaWidth, &areaHeight)) {
    return;
  }
  const int64_t xStep = Step(srcWidth, areaWidth);
  const int64_t yStep = Step(srcHeight, areaHeight);
  const ptrdiff_t srcPitch = static_cast<ptrdiff_t>(srcWidth) * 2;
  const ptrdiff_t dstPitch = static_cast<ptrdiff_t>(dstWidth) * 2;
  const int64_t last = srcWidth - 1;
  uint8_t* area = dst + marginY * dstPitch + 2 * static_cast<ptrdiff_t>(marginX);
  GatherBlock blocks[kStripBlocks];
  for (int strip = 0; strip < areaWidth; strip += 8 * kStripBlocks) {
    const int columns = std::min(areaWidth - strip, 8 * kStripBlocks);
    const int count = columns / 8;
    for (int b = 0; b < count; ++b) PlanBlock(blocks[b], strip + 8 * b, xStep, last, marginX, srcPitch);
    int64_t yAcc = 0;
    int64_t previous = -1;
    for (int r = 0; r < areaHeight; ++r) {
      const int64_t sy = std::min(yAcc >> 16, static_cast<int64_t>(srcHeight - 1));
      uint8_t* out = area + r * dstPitch + 2 * static_cast<ptrdiff_t>(strip);
      if (sy == previous) {
        std::memcpy(out, out - dstPitch, 2 * static_cast<size_t>(columns));
      } else {
        const uint8_t* row = src + sy * srcPitch;
        for (int b = 0; b < count; ++b) {
          const GatherBlock& g = blocks[b];
          if (g.base < 0) {
            PlainColumns(row, out + 16 * b, strip + 8 * b, 8, xStep, last, marginX);
            continue;
          }
          const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g.base));
          const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g.base + 16));
          const __m128i picked =
              _mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(g.lo))),
                           _mm_shuffle_epi8(c, _mm_load_si128(reinterpret_cast<const __m128i*>(g.hi))));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), picked);
        }
        PlainColumns(row, out + 16 * count, strip + 8 * count, columns - 8 * count, xStep, last, marginX);
      }
      previous = sy;
      yAcc += yStep;
    }
  }
}

}  // namespace kb::convert::detail

#endif  // KB_CONVERT_X86
