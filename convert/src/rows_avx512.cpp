// AVX-512 rows (F, BW, VL and VBMI). As with the AVX2 rows, the instructions live only in
// functions that carry the target attribute, so the rest of the program stays baseline x86-64.
#include "rows.h"

#ifdef KB_CONVERT_X86
// GCC 12's AVX-512 headers start some results from an undefined register and warn of it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <array>
#include <cstring>

#include "color.h"

#define KB_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,bmi,bmi2")))

namespace kb::convert::detail {
namespace {

// The colour conversion uses the 16-bit form of the AVX2 row (see there): each channel a whole
// part plus a residual whose quotient one multiply-high gives. The reference's double rounding
// differs from the exact floor only where a channel's numerator N is a whole multiple of 1000 in
// [1000, 255000], and there it may come out one below. Where it does is a matter of one chroma
// sample for blue and red, so the residual of those two is lowered by one from a 128-entry table
// beforehand (floor((x - 1) / d) differs from floor(x / d) only on the multiples), and no blue or
// red pixel is ever looked at again. Green's cases depend on both chroma samples: the pixels on a
// whole multiple (about one in 1,400 of random bytes) are flagged, and lowered where a bit table
// of the exceptional (U, V) pairs says so.
struct ExceptionTables {
  // Blue: 36 minus the correction, by U / 2 (odd U never lies on a multiple of 1000).
  alignas(64) uint8_t blueBias[128];
  // Red, by V & 127: the correction applies where (entry & V) == 0, which tells V from V + 128.
  alignas(64) uint8_t redTest[128];
  // Green, a bit per (U, V): the one luma value of that chroma pair whose numerator is a whole
  // multiple in range (there is never more than one) comes out one below.
  uint64_t greenBelow[65536 / 64];
  bool exact = true;  // whether the tables express every case (checked as they are built)
};

// The reference's channel c (0 blue, 1 green, 2 red) for a pixel.
int Reference(int y, int u, int v, int c) {
  uint8_t out[3];
  ConvertPixel(y, u, v, out);
  return out[c];
}

// Whether the reference comes out one below the exact quotient, for the numerator n of a pixel;
// -1 where n is no multiple of 1000 in range (nothing to correct).
int Correction(long n, int reference) {
  if (n < 1000 || n > 255000 || n % 1000 != 0) return -1;
  return reference == n / 1000 ? 0 : 1;
}

ExceptionTables BuildTables() {
  ExceptionTables t;
  // Per chroma value: -1 no multiple seen, else the correction every multiple of it needs.
  std::array<int, 256> blue, red;
  blue.fill(-1);
  red.fill(-1);
  for (int y = 0; y < 256; ++y) {
    for (int s = 0; s < 256; ++s) {
      const long a = y - 16, c = s - 128;
      const long nB = 1164 * a + 2018 * c;
      const long nR = 1164 * a + 1596 * c;
      if (nB % 1000 == 0) {
        const int e = Correction(nB, Reference(y, s, 128, 0));
        if (e >= 0) {
          if (blue[s] >= 0 && blue[s] != e) t.exact = false;
          blue[s] = e;
        }
      }
      if (nR % 1000 == 0) {
        const int e = Correction(nR, Reference(y, 128, s, 2));
        if (e >= 0) {
          if (red[s] >= 0 && red[s] != e) t.exact = false;
          red[s] = e;
        }
      }
    }
  }
  for (int i = 0; i < 128; ++i) {
    // Even U only; an odd U with a multiple would share its entry with U - 1.
    if (blue[2 * i + 1] >= 0 && blue[2 * i + 1] != (blue[2 * i] > 0 ? 1 : 0)) t.exact = false;
    t.blueBias[i] = static_cast<uint8_t>(36 - (blue[2 * i] > 0 ? 1 : 0));
    const bool low = red[i] > 0, high = red[i + 128] > 0;
    // Overlap with V says "no correction": k | 0x80 overlaps both k and k + 128 (for k > 0), 0x80
    // only k + 128, 0 neither.
    t.redTest[i] = static_cast<uint8_t>(high ? 0 : (low ? 0x80 : (i | 0x80)));
  }
  // Green: 1164 a = -K (mod 1000) for K = -813 b - 391 c needs K = 0 (mod 4), and then
  // a = 61 (-K / 4) (mod 250), 61 being the inverse of 291 modulo 250.
  for (uint64_t& word : t.greenBelow) word = 0;
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      const long kc = -813L * (v - 128) - 391L * (u - 128);
      if (((kc % 4) + 4) % 4 != 0) continue;
      const long a0 = ((((-kc / 4) % 250) + 250) * 61) % 250;
      int seen = 0;
      for (long a = a0 - 250; a <= 239; a += 250) {
        if (a < -16) continue;
        const int e = Correction(1164 * a + kc, Reference(static_cast<int>(a + 16), u, v, 1));
        if (e < 0) continue;
        if (++seen > 1) t.exact = false;
        const int key = u * 256 + v;
        if (e > 0) t.greenBelow[key / 64] |= 1ull << (key % 64);
      }
    }
  }
  for (int v = 0; v < 256; ++v) {
    if (red[v] < 0) continue;
    const bool corrected = (t.redTest[v & 127] & v) == 0;
    if (corrected != (red[v] > 0)) t.exact = false;
  }
  return t;
}

const ExceptionTables& Tables() {
  static const ExceptionTables tables = BuildTables();
  return tables;
}

KB_AVX512 inline __m512i Words(int v) { return _mm512_set1_epi16(static_cast<short>(v)); }
// Byte factors for maddubs: `lo` times the even byte of each word, `hi` times the odd one.
KB_AVX512 inline __m512i ByteFactors(int lo, int hi) {
  return Words(static_cast<int>(((static_cast<unsigned>(hi) & 0xFFu) << 8) | (static_cast<unsigned>(lo) & 0xFFu)));
}

// The same pshufb control in each 128-bit lane.
KB_AVX512 inline __m512i LaneBytes(const int8_t (&b)[16]) {
  alignas(64) int8_t all[64];
  for (int i = 0; i < 64; ++i) all[i] = b[i % 16];
  return _mm512_load_si512(all);
}

// One flagged pixel: its green numerator is a whole multiple 1000 k, for which the vector wrote k
// saturated to a byte; where k is in [1, 255] and the pixel's chroma pair is one of the exceptions,
// the reference gives k - 1. Written without reading the output (its line may still be on its way
// from a masked store) and without a branch on the data.
inline void FixGreenPixel(const ExceptionTables& t, const uint8_t* pair, unsigned second, uint8_t* out) {
  const int y = pair[2 * second], u = pair[1], v = pair[3];
  const int n = 1164 * (y - 16) - 813 * (v - 128) - 391 * (u - 128);
  const unsigned key = static_cast<unsigned>(u * 256 + v);
  const int listed = static_cast<int>(t.greenBelow[key / 64] >> (key % 64)) & 1;
  const int inRange = static_cast<int>(n >= 1000) & static_cast<int>(n <= 255000);
  const int k = n / 1000 - (listed & inRange);
  out[1] = static_cast<uint8_t>(k < 0 ? 0 : (k > 255 ? 255 : k));
}

// The flagged pixels of a run of blocks of 16 pairs: `flags` holds each block's pixel mask (and a
// zero at kRun), `flagged` a bit per block with any. Usually there are very few: the lowest pixel
// of each of the first four blocks is fixed without a branch on the data; only when there are
// more (rarely) are all of them fixed one by one, which does the first ones again, harmlessly.
template <int kRun, int kPixelBytes>
KB_AVX512 __attribute__((noinline)) void FixGreen(const ExceptionTables& t, const uint8_t* src, uint8_t* dst,
                                                   const uint32_t (&flags)[kRun + 1], uint64_t flagged) {
  static_assert(kRun == 64, "one bit a block");
  constexpr int kBlockBytes = 32 * kPixelBytes;
  const uint8_t idle[4] = {16, 128, 16, 128};  // black: its numerator is 0
  uint8_t scratch[8];
  uint64_t left = flagged;
  uint32_t more = 0;
  for (int slot = 0; slot < 4; ++slot) {
    const unsigned block = static_cast<unsigned>(_tzcnt_u64(left));  // kRun when none is left
    const uint32_t mask = flags[block];
    const unsigned p = _tzcnt_u32(mask) & 31u;
    const bool any = mask != 0;
    more |= mask & (mask - 1);
    FixGreenPixel(t, any ? src + 64 * block + 4 * (p >> 1) : idle, p & 1u,
                  any ? dst + kBlockBytes * block + kPixelBytes * p : scratch);
    left = _blsr_u64(left);
  }
  if ((left | more) == 0) return;
  for (uint64_t blocks = flagged; blocks != 0; blocks &= blocks - 1) {
    const unsigned block = static_cast<unsigned>(_tzcnt_u64(blocks));
    for (uint32_t mask = flags[block]; mask != 0; mask &= mask - 1) {
      const unsigned p = _tzcnt_u32(mask);
      FixGreenPixel(t, src + 64 * block + 4 * (p >> 1), p & 1u, dst + kBlockBytes * block + kPixelBytes * p);
    }
  }
}

// 32 pixels a step, written as RGB32 (kPixelBytes 4, the fourth byte left as it was) or RGB24
// (3). Words per pixel (in pixel order, 8 to a 128-bit lane): its luma beside its pair's U (yu),
// its pair's V beside its luma (vy), and U beside V (uv). Returns the pairs done (a multiple of
// 16); the caller converts the rest.
template <int kPixelBytes>
KB_AVX512 int Yuy2RowAVX512(const uint8_t* src, uint8_t* dst, int pairs) {
  static_assert(kPixelBytes == 3 || kPixelBytes == 4, "RGB24 or RGB32");
  const ExceptionTables& tables = Tables();
  if (!tables.exact) return 0;
  static const int8_t kYU[16] = {0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13};
  static const int8_t kVY[16] = {3, 0, 3, 2, 7, 4, 7, 6, 11, 8, 11, 10, 15, 12, 15, 14};
  static const int8_t kUV[16] = {1, 3, 1, 3, 5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15};
  const __m512i toYU = LaneBytes(kYU), toVY = LaneBytes(kVY), toUV = LaneBytes(kUV);
  const __m512i blue0 = _mm512_load_si512(tables.blueBias), blue1 = _mm512_load_si512(tables.blueBias + 64);
  const __m512i red0 = _mm512_load_si512(tables.redTest), red1 = _mm512_load_si512(tables.redTest + 64);
  // Output bytes B G R x of pixels 0-15 (and 16-31) from br (B and R bytes, 8 of each a lane) and
  // gg (G bytes): pixel p of lane L has B at 16 L + p, R at 16 L + 8 + p, G at 64 + 16 L + p.
  // For RGB24 the 96 bytes of the 32 pixels, the first 64 from order0 and the rest from order1.
  alignas(64) uint8_t order[2][64] = {};
  for (int half = 0; half < 2; ++half) {
    for (int j = 0; j < 64; ++j) {
      const int byte = 64 * half + j;
      const int p = kPixelBytes == 4 ? 16 * half + j / 4 : byte / 3, lane = p / 8, i = p % 8;
      const int c = kPixelBytes == 4 ? j % 4 : byte % 3;
      if (p >= 32) continue;
      order[half][j] = static_cast<uint8_t>(c == 0 ? 16 * lane + i : c == 1 ? 64 + 16 * lane + i : 16 * lane + 8 + i);
    }
  }
  const __m512i order0 = _mm512_load_si512(order[0]), order1 = _mm512_load_si512(order[1]);
  const __mmask64 evenBytes = 0x5555555555555555ull;
  const __mmask64 colourBytes = 0x7777777777777777ull;
  const __m512i divide = Words(33555);
  const __m512i one = Words(1), seven = Words(7), zero = _mm512_setzero_si512();
  // Hidden from the optimizer, which would otherwise trade the multiply for shifts and adds.
  __m512i k1000 = Words(1000);
  __asm__("" : "+v"(k1000));
  // Flag masks go to fixed slots, and the flagged pixels of a run are fixed after it: a branch on
  // them in the loop would wait for the whole arithmetic of its block.
  constexpr int kRun = 64;
  // Measured at 1920 x 1080 with the frame written by another core just before.
  constexpr int kPrefetchIn = 2048;
  constexpr int kPrefetchOut = 1536 * kPixelBytes / 3;
  uint32_t flags[kRun + 1];
  flags[kRun] = 0;
  int k = 0;
  while (k + 16 <= pairs) {
    const int first = k;
    uint64_t flagged = 0;
    int block = 0;
    for (; block < kRun && k + 16 <= pairs; ++block, k += 16) {
    // The frames come from another thread's cache or from memory: lines asked for ahead of use
    // (for writing, on the output side) arrive while the arithmetic runs.
    _mm_prefetch(reinterpret_cast<const char*>(src + 4 * k + kPrefetchIn), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(dst + 2 * kPixelBytes * k + kPrefetchOut), _MM_HINT_ET0);
    _mm_prefetch(reinterpret_cast<const char*>(dst + 2 * kPixelBytes * k + kPrefetchOut + 64), _MM_HINT_ET0);
    const __m512i x = _mm512_loadu_si512(src + 4 * k);
    const __m512i yu = _mm512_shuffle_epi8(x, toYU);
    const __m512i vy = _mm512_shuffle_epi8(x, toVY);
    const __m512i uv = _mm512_shuffle_epi8(x, toUV);
    // Blue.
    const __m512i b = _mm512_add_epi16(_mm512_maddubs_epi16(yu, ByteFactors(1, 2)), Words(-277));
    const __m512i biasB = _mm512_maskz_permutex2var_epi8(evenBytes, blue0, _mm512_srli_epi16(uv, 1), blue1);
    const __m512i xB = _mm512_add_epi16(_mm512_maddubs_epi16(yu, ByteFactors(82, 9)), biasB);
    const __m512i blue = _mm512_add_epi16(b, _mm512_srli_epi16(_mm512_mulhi_epu16(xB, divide), 8));
    // Red.
    const __m512i sR = _mm512_add_epi16(_mm512_maddubs_epi16(vy, ByteFactors(-101, 41)), Words(25772));
    const __m512i testR = _mm512_maskz_permutex2var_epi8(evenBytes, red0, vy, red1);
    const __m512i xR = _mm512_mask_sub_epi16(sR, _mm512_testn_epi16_mask(testR, vy), sR, one);
    const __m512i red = _mm512_add_epi16(_mm512_add_epi16(_mm512_maddubs_epi16(vy, ByteFactors(2, 1)), Words(-326)),
                                         _mm512_srli_epi16(_mm512_mulhi_epu16(xR, divide), 7));
    // Green.
    const __m512i t = _mm512_add_epi16(_mm512_maddubs_epi16(uv, ByteFactors(-22, -7)), b);
    const __m512i fU = _mm512_mask_blend_epi8(evenBytes, yu, _mm512_and_si512(t, seven));
    const __m512i xG = _mm512_add_epi16(
        _mm512_add_epi16(_mm512_maddubs_epi16(vy, ByteFactors(62, 39)), _mm512_maddubs_epi16(fU, ByteFactors(125, 109))),
        Words(113));
    const __m512i qG = _mm512_srli_epi16(_mm512_mulhi_epu16(xG, divide), 9);
    const __m512i green =
        _mm512_add_epi16(_mm512_add_epi16(b, _mm512_srai_epi16(t, 3)), _mm512_add_epi16(qG, Words(447)));
    // Bytes, saturated; the fourth byte of every pixel is left as it was.
    const __m512i br = _mm512_packus_epi16(blue, red);
    const __m512i gg = _mm512_packus_epi16(green, green);
    uint8_t* d = dst + 2 * kPixelBytes * k;
    if (kPixelBytes == 4) {
      _mm512_mask_storeu_epi8(d, colourBytes, _mm512_permutex2var_epi8(br, order0, gg));
      _mm512_mask_storeu_epi8(d + 64, colourBytes, _mm512_permutex2var_epi8(br, order1, gg));
    } else {
      _mm512_storeu_si512(d, _mm512_permutex2var_epi8(br, order0, gg));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64),
                          _mm512_castsi512_si256(_mm512_permutex2var_epi8(br, order1, gg)));
    }
    // Green on a whole multiple with a positive quotient: the formula decides.
    const __mmask32 whole =
        _mm512_mask_cmpeq_epi16_mask(_mm512_cmpgt_epi16_mask(green, zero), _mm512_mullo_epi16(qG, k1000), xG);
    const uint32_t mask = _cvtmask32_u32(whole);
    flags[block] = mask;
    flagged |= static_cast<uint64_t>(mask != 0) << block;
    }
    FixGreen<kRun, kPixelBytes>(tables, src + 4 * first, dst + 2 * kPixelBytes * first, flags, flagged);
  }
  return k;
}

}  // namespace

KB_AVX512 void YUY2ToRGB32Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs) {
  const int k = Yuy2RowAVX512<4>(src, dst, pairs);
  YUY2ToRGB32Row_AVX2(src + 4 * k, dst + 8 * k, pairs - k);
}

KB_AVX512 void YUY2ToRGB24Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs) {
  const int k = Yuy2RowAVX512<3>(src, dst, pairs);
  YUY2ToRGB24Row_Windowed<YUY2ToRGB32Row_AVX2, RGB32ToRGB24Row_AVX2>(src + 4 * k, dst + 6 * k, pairs - k);
}

namespace {

// A byte-permute control of 64 entries, entry j = f(j).
template <typename F>
KB_AVX512 inline __m512i Control(F f) {
  alignas(64) uint8_t c[64];
  for (int j = 0; j < 64; ++j) c[j] = static_cast<uint8_t>(f(j));
  return _mm512_load_si512(c);
}

KB_AVX512 inline __m512i FloorAverage512(__m512i a, __m512i b) {
  return _mm512_sub_epi8(_mm512_avg_epu8(a, b), _mm512_and_si512(_mm512_xor_si512(a, b), _mm512_set1_epi8(1)));
}

}  // namespace

KB_AVX512 void YUY2ToLumaRow_AVX512(const uint8_t* src, uint8_t* y, int width) {
  const __m512i even = Control([](int j) { return 2 * j; });
  int j = 0;
  for (; j + 64 <= width; j += 64) {
    const __m512i a = _mm512_loadu_si512(src + 2 * j), b = _mm512_loadu_si512(src + 2 * j + 64);
    _mm512_storeu_si512(y + j, _mm512_permutex2var_epi8(a, even, b));
  }
  YUY2ToLumaRow_AVX2(src + 2 * j, y + j, width - j);
}

KB_AVX512 void YUY2ToChromaRow_AVX512(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int pairs) {
  // U of 32 pairs into the low half, V into the high half.
  const __m512i split = Control([](int j) { return j < 32 ? 4 * j + 1 : 4 * (j - 32) + 3; });
  int j = 0;
  for (; j + 32 <= pairs; j += 32) {
    const __m512i f0 = FloorAverage512(_mm512_loadu_si512(a + 4 * j), _mm512_loadu_si512(b + 4 * j));
    const __m512i f1 = FloorAverage512(_mm512_loadu_si512(a + 4 * j + 64), _mm512_loadu_si512(b + 4 * j + 64));
    const __m512i uv = _mm512_permutex2var_epi8(f0, split, f1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + j), _mm512_castsi512_si256(uv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + j), _mm512_extracti64x4_epi64(uv, 1));
  }
  YUY2ToChromaRow_AVX2(a + 4 * j, b + 4 * j, u + j, v + j, pairs - j);
}

KB_AVX512 void ScaleRGB32Row_AVX512(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth) {
  // Sixteen columns come from one window of 32 source pixels while 15 steps span at most 31
  // columns; the accumulator stays in 32 bits for rows below 32768 pixels.
  if (srcWidth >= 32768 || xStep > 135441) {
    ScaleRGB32Row_AVX2(srcRow, dst, count, xStep, srcWidth);
    return;
  }
  const int inside = ColumnsInside(count, xStep, srcWidth);
  const int step = static_cast<int>(xStep);
  const __m512i lanes = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(step));
  uint32_t acc = 0;
  int c = 0;
  for (; c + 16 <= inside; c += 16, acc += 16u * static_cast<uint32_t>(step)) {
    const int base = static_cast<int>(acc >> 16);
    if (base + 32 > srcWidth) break;  // the window must stay inside the row
    const __m512i column = _mm512_srli_epi32(_mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(acc)), lanes), 16);
    const __m512i offset = _mm512_sub_epi32(column, _mm512_set1_epi32(base));
    const uint8_t* window = srcRow + 4 * static_cast<ptrdiff_t>(base);
    const __m512i picked =
        _mm512_permutex2var_epi32(_mm512_loadu_si512(window), offset, _mm512_loadu_si512(window + 64));
    _mm512_storeu_si512(dst + 4 * static_cast<ptrdiff_t>(c), picked);
  }
  int64_t at = static_cast<int64_t>(c) * xStep;
  const int64_t last = srcWidth - 1;
  for (; c < count; ++c) {
    int64_t sx = at >> 16;
    if (sx > last) sx = last;
    std::memcpy(dst + 4 * static_cast<ptrdiff_t>(c), srcRow + 4 * sx, 4);
    at += xStep;
  }
}

}  // namespace kb::convert::detail

#endif  // KB_CONVERT_X86
