// Vector rows. AVX2 code lives only in functions that carry the target attribute, so nothing else
// in the program is compiled for AVX2 and a CPU without it never meets an AVX2 instruction.
#include "rows.h"

#ifdef KB_CONVERT_X86
#include <immintrin.h>

#include <cstring>

#include "color.h"

#define KB_AVX2 __attribute__((target("avx2")))

namespace kb::convert::detail {
namespace {

// The colour conversion in exact integers. With a = Y - 16, b = V - 128, c = U - 128, a channel is
// N / 1000 for the integer N = 1164 a + 1596 b (red), 1164 a - 813 b - 391 c (green),
// 1164 a + 2018 c (blue). The reference rounds in double precision, which truncates exactly like
// floor(N / 1000) except where N is a whole multiple of 1000 in [1000, 255000]: there the double
// result may fall a hair below the integer. The vector code flags a superset of those pixels and
// computes them again by the formula.

// Redoes by the formula the pixels of a block whose flag lanes are set; `mask` has two bits a
// pixel. Checking first which of them really lie on a whole multiple costs more than it saves.
inline void RedoFlagged(const uint8_t* src, uint8_t* dst, unsigned mask) {
  while (mask != 0) {
    const int p = __builtin_ctz(mask) >> 1;
    mask &= ~(3u << (2 * p));
    const uint8_t* pair = src + 4 * (p >> 1);
    ConvertPixelNoBranch(pair[(p & 1) * 2], pair[1], pair[3], dst + 4 * p);
  }
}

// The same with everything in it compiled for AVX2: legacy SSE code run while the upper register
// halves are in use would cost a state transition on every flagged block.
KB_AVX2 __attribute__((flatten, noinline)) void RedoFlaggedAVX2(const uint8_t* src, uint8_t* dst, unsigned mask) {
  RedoFlagged(src, dst, mask);
}

// Sum of each dword with its neighbour in its pair of dwords: the pair's chroma term, twice.
inline __m128i PairSum(__m128i t) { return _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1))); }

// x = floor(N / 8) clamped to [1, 31999]; q = floor(x / 125) = floor(N / 1000) within [0, 255];
// flagged where x = 125 q, i.e. N in [1000 q, 1000 q + 7] with q >= 1.
// `k125` holds 125 in every word.
inline void ChannelSSE2(__m128i nLo, __m128i nHi, __m128i k125, __m128i& q, __m128i& flag) {
  __m128i x = _mm_packs_epi32(_mm_srai_epi32(nLo, 3), _mm_srai_epi32(nHi, 3));
  x = _mm_min_epi16(_mm_max_epi16(x, _mm_set1_epi16(1)), _mm_set1_epi16(31999));
  q = _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(33555))), 6);
  flag = _mm_cmpeq_epi16(_mm_mullo_epi16(q, k125), x);
}

}  // namespace

void YUY2ToRGB32Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_setr_epi16(16, 128, 16, 128, 16, 128, 16, 128);
  const __m128i kR = _mm_setr_epi16(1164, 1596, 1164, 1596, 1164, 1596, 1164, 1596);
  const __m128i kG = _mm_setr_epi16(0, -391, 0, -2409, 0, -391, 0, -2409);  // green = red + these
  const __m128i kB = _mm_setr_epi16(0, 2018, 0, -1596, 0, 2018, 0, -1596);  // blue = red + these
  const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  // Hidden from the optimizer, which would otherwise trade the multiply for shifts and adds.
  __m128i k125 = _mm_set1_epi16(125);
  __asm__("" : "+x"(k125));
  // Flagged blocks are noted and redone after each chunk, so the vector loop never branches on them.
  constexpr int kChunk = 64;
  unsigned flagged[kChunk];
  int flaggedAt[kChunk];
  int k = 0;
  while (k + 4 <= pairs) {
    int n = 0;
    for (int block = 0; block < kChunk && k + 4 <= pairs; ++block, k += 4) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * k));
      // Words a0 c a1 b per pair.
      const __m128i wLo = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), bias);
      const __m128i wHi = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), bias);
      // Words a0 b a1 b: each luma beside its pair's V.
      const __m128i pLo =
          _mm_shufflehi_epi16(_mm_shufflelo_epi16(wLo, _MM_SHUFFLE(3, 2, 3, 0)), _MM_SHUFFLE(3, 2, 3, 0));
      const __m128i pHi =
          _mm_shufflehi_epi16(_mm_shufflelo_epi16(wHi, _MM_SHUFFLE(3, 2, 3, 0)), _MM_SHUFFLE(3, 2, 3, 0));
      const __m128i rLo = _mm_madd_epi16(pLo, kR);
      const __m128i rHi = _mm_madd_epi16(pHi, kR);
      const __m128i gLo = _mm_add_epi32(rLo, PairSum(_mm_madd_epi16(wLo, kG)));
      const __m128i gHi = _mm_add_epi32(rHi, PairSum(_mm_madd_epi16(wHi, kG)));
      const __m128i bLo = _mm_add_epi32(rLo, PairSum(_mm_madd_epi16(wLo, kB)));
      const __m128i bHi = _mm_add_epi32(rHi, PairSum(_mm_madd_epi16(wHi, kB)));
      __m128i qR, qG, qB, fR, fG, fB;
      ChannelSSE2(rLo, rHi, k125, qR, fR);
      ChannelSSE2(gLo, gHi, k125, qG, fG);
      ChannelSSE2(bLo, bHi, k125, qB, fB);
      const __m128i bg = _mm_or_si128(qB, _mm_slli_epi16(qG, 8));
      uint8_t* d = dst + 8 * k;
      const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
      const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                       _mm_or_si128(_mm_and_si128(d0, keep), _mm_unpacklo_epi16(bg, qR)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                       _mm_or_si128(_mm_and_si128(d1, keep), _mm_unpackhi_epi16(bg, qR)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(fR, fG), fB)));
      flagged[n] = mask;
      flaggedAt[n] = k;
      n += mask != 0;
    }
    for (int i = 0; i < n; ++i) RedoFlagged(src + 4 * flaggedAt[i], dst + 8 * flaggedAt[i], flagged[i]);
  }
  YUY2ToRGB32Row_C(src + 4 * k, dst + 8 * k, pairs - k);
}

namespace {

KB_AVX2 inline __m256i Words(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
// Byte factors for maddubs: `lo` times the even byte of each word, `hi` times the odd one (both
// signed bytes; the word is built unsigned, as shifting a negative value is undefined).
KB_AVX2 inline __m256i ByteFactors(int lo, int hi) {
  return Words(static_cast<int>(((static_cast<unsigned>(hi) & 0xFFu) << 8) | (static_cast<unsigned>(lo) & 0xFFu)));
}

}  // namespace

// Sixteen pixels a step in 16-bit words, each channel split into a whole part and a small residual
// whose quotient one multiply-high gives (m = 33555 divides exactly by 500, 250 or 1000 with a
// shift of 8, 7 or 9 for every residual below 59 000). With b = Y + 2U - 277:
//   blue  = b + floor((82 Y + 9 U + 36) / 500)                                 (N / 1000 = (N / 2) / 500)
//   red   = Y + 2V - 326 + floor((41 Y - 101 V + 25772) / 250)                  (N / 1000 = (N / 4) / 250)
//   green = b + a + 447 + floor((39 Y + 62 V + 125 f + 109 U + 113) / 1000), where
//           t = b - 22 U - 7 V, a = floor(t / 8) and f = t - 8 a
// all identities in integers (green: 1000 (b + a) takes all but that residual out of N). The
// residuals stay within [0, 55 000] and no maddubs sum leaves the 16-bit range; packing to bytes
// saturates. A residual that is a whole multiple of its divisor is the place where the reference
// may round a hair below the integer: those pixels are flagged and redone by the formula after
// each run of blocks. Pairs of black pixels (all three numerators 0) are not flagged.
KB_AVX2 void YUY2ToRGB32Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs) {
  // Per word of a lane of eight pixels: the pixel's luma beside its pair's U, beside its V, and
  // the pair's U beside its V.
  const __m256i toYU = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1, 2, 1, 4, 5, 6, 5, 8,
                                        9, 10, 9, 12, 13, 14, 13);
  const __m256i toYV = _mm256_setr_epi8(0, 3, 2, 3, 4, 7, 6, 7, 8, 11, 10, 11, 12, 15, 14, 15, 0, 3, 2, 3, 4, 7, 6, 7, 8,
                                        11, 10, 11, 12, 15, 14, 15);
  const __m256i toUV = _mm256_setr_epi8(1, 3, 1, 3, 5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15, 1, 3, 1, 3, 5, 7, 5, 7, 9,
                                        11, 9, 11, 13, 15, 13, 15);
  const __m256i lowBytes = Words(0x00FF);
  const __m256i keep = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i blackPair = _mm256_set1_epi32(static_cast<int>(0x80108010u));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i divide = Words(33555);
  // Hidden from the optimizer, which would otherwise trade each multiply for shifts and adds.
  __m256i k500 = Words(500), k250 = Words(250), k1000 = Words(1000);
  __asm__("" : "+x"(k500), "+x"(k250), "+x"(k1000));
  // Flag masks go to fixed slots and a bit a block to a register: an append whose address waits
  // for the flags would hold up every later load.
  constexpr int kRun = 64;
  unsigned flags[kRun];
  int k = 0;
  while (k + 8 <= pairs) {
    const int first = k;
    uint64_t flagged = 0;
    for (int block = 0; block < kRun && k + 8 <= pairs; ++block, k += 8) {
      // As in the AVX-512 row: the frame's lines asked for ahead of use.
      _mm_prefetch(reinterpret_cast<const char*>(src + 4 * k + 2048), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(dst + 8 * k + 2048), _MM_HINT_ET0);
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * k));
      const __m256i yu = _mm256_shuffle_epi8(x, toYU);
      const __m256i yv = _mm256_shuffle_epi8(x, toYV);
      const __m256i uv = _mm256_shuffle_epi8(x, toUV);
      const __m256i b = _mm256_add_epi16(_mm256_maddubs_epi16(yu, ByteFactors(1, 2)), Words(-277));
      const __m256i xB = _mm256_add_epi16(_mm256_maddubs_epi16(yu, ByteFactors(82, 9)), Words(36));
      const __m256i qB = _mm256_srli_epi16(_mm256_mulhi_epu16(xB, divide), 8);
      const __m256i xR = _mm256_add_epi16(_mm256_maddubs_epi16(yv, ByteFactors(41, -101)), Words(25772));
      const __m256i qR = _mm256_srli_epi16(_mm256_mulhi_epu16(xR, divide), 7);
      const __m256i t = _mm256_add_epi16(_mm256_maddubs_epi16(uv, ByteFactors(-22, -7)), b);
      // f beside U, for one maddubs with 125 f + 109 U.
      const __m256i fU = _mm256_blendv_epi8(yu, _mm256_and_si256(t, Words(7)), lowBytes);
      const __m256i xG = _mm256_add_epi16(
          _mm256_add_epi16(_mm256_maddubs_epi16(yv, ByteFactors(39, 62)), _mm256_maddubs_epi16(fU, ByteFactors(125, 109))),
          Words(113));
      const __m256i qG = _mm256_srli_epi16(_mm256_mulhi_epu16(xG, divide), 9);
      const __m256i blue = _mm256_add_epi16(b, qB);
      const __m256i red = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(yv, ByteFactors(1, 2)), Words(-326)), qR);
      const __m256i green = _mm256_add_epi16(_mm256_add_epi16(b, _mm256_srai_epi16(t, 3)), _mm256_add_epi16(qG, Words(447)));
      // Bytes, saturated: B0-7 R0-7 | B8-15 R8-15 and G0-7 | G8-15, then B G R 0 a pixel.
      const __m256i br = _mm256_packus_epi16(blue, red);
      const __m256i g = _mm256_packus_epi16(green, green);
      const __m256i bg = _mm256_unpacklo_epi8(br, g);
      const __m256i r = _mm256_unpackhi_epi8(br, zero);
      const __m256i lo = _mm256_unpacklo_epi16(bg, r);  // pixels 0-3, 8-11
      const __m256i hi = _mm256_unpackhi_epi16(bg, r);  // pixels 4-7, 12-15
      uint8_t* d = dst + 8 * k;
      const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
      const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 32));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                          _mm256_blendv_epi8(_mm256_permute2x128_si256(lo, hi, 0x20), d0, keep));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32),
                          _mm256_blendv_epi8(_mm256_permute2x128_si256(lo, hi, 0x31), d1, keep));
      const __m256i whole = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi16(_mm256_mullo_epi16(qB, k500), xB),
                                                            _mm256_cmpeq_epi16(_mm256_mullo_epi16(qR, k250), xR)),
                                            _mm256_cmpeq_epi16(_mm256_mullo_epi16(qG, k1000), xG));
      // Two mask bits a pixel, in pixel order.
      const unsigned mask =
          static_cast<unsigned>(_mm256_movemask_epi8(_mm256_andnot_si256(_mm256_cmpeq_epi32(x, blackPair), whole)));
      flags[block] = mask;
      flagged |= static_cast<uint64_t>(mask != 0) << block;
    }
    while (flagged != 0) {
      const int block = __builtin_ctzll(flagged);
      flagged &= flagged - 1;
      const int at = first + 8 * block;
      RedoFlaggedAVX2(src + 4 * at, dst + 8 * at, flags[block]);
    }
  }
  YUY2ToRGB32Row_SSE2(src + 4 * k, dst + 8 * k, pairs - k);
}

void RGB32ToRGB24Row_SSE2(const uint8_t* src, uint8_t* dst, int width) {
  const __m128i bgrBoth = _mm_set1_epi64x(0x00FFFFFF00FFFFFFll);
  const __m128i first = _mm_set1_epi64x(0x0000000000FFFFFFll);
  const __m128i second = _mm_set1_epi64x(0x0000FFFFFF000000ll);
  const __m128i lowSix = _mm_setr_epi32(-1, 0xFFFF, 0, 0);
  const __m128i nextSix = _mm_setr_epi32(0, static_cast<int>(0xFFFF0000u), -1, 0);
  int j = 0;
  // A 16-byte store at 3 j ends inside the row while j + 6 <= width; its last 4 bytes are
  // written again by the next step.
  for (; j + 6 <= width; j += 4) {
    const __m128i t = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * j)), bgrBoth);
    // Six bytes in each half: two pixels' B G R.
    const __m128i six = _mm_or_si128(_mm_and_si128(t, first), _mm_and_si128(_mm_srli_epi64(t, 8), second));
    const __m128i packed = _mm_or_si128(_mm_and_si128(six, lowSix), _mm_and_si128(_mm_srli_si128(six, 2), nextSix));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * j), packed);
  }
  RGB32ToRGB24Row_C(src + 4 * j, dst + 3 * j, width - j);
}

KB_AVX2 void RGB32ToRGB24Row_AVX2(const uint8_t* src, uint8_t* dst, int width) {
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                        10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  int j = 0;
  // A 32-byte store at 3 j ends inside the row while j + 11 <= width.
  for (; j + 11 <= width; j += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * j),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), join));
  }
  RGB32ToRGB24Row_SSE2(src + 4 * j, dst + 3 * j, width - j);
}

void YUY2ToLumaRow_SSE2(const uint8_t* src, uint8_t* y, int width) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  int j = 0;
  for (; j + 16 <= width; j += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * j + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j), _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
  }
  YUY2ToLumaRow_C(src + 2 * j, y + j, width - j);
}

KB_AVX2 void YUY2ToLumaRow_AVX2(const uint8_t* src, uint8_t* y, int width) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  int j = 0;
  for (; j + 32 <= width; j += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * j + 32));
    const __m256i packed = _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + j), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  YUY2ToLumaRow_SSE2(src + 2 * j, y + j, width - j);
}

namespace {

// (a + b) / 2 rounded down, bytewise.
inline __m128i FloorAverage(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

KB_AVX2 inline __m256i FloorAverage256(__m256i a, __m256i b) {
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

}  // namespace

void YUY2ToChromaRow_SSE2(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int pairs) {
  const __m128i low = _mm_set1_epi32(0xFF);
  int j = 0;
  for (; j + 8 <= pairs; j += 8) {
    const __m128i f0 = FloorAverage(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * j)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * j)));
    const __m128i f1 = FloorAverage(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * j + 16)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * j + 16)));
    const __m128i uw =
        _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(f0, 8), low), _mm_and_si128(_mm_srli_epi32(f1, 8), low));
    const __m128i vw = _mm_packs_epi32(_mm_srli_epi32(f0, 24), _mm_srli_epi32(f1, 24));
    const __m128i uv = _mm_packus_epi16(uw, vw);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + j), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + j), _mm_srli_si128(uv, 8));
  }
  YUY2ToChromaRow_C(a + 4 * j, b + 4 * j, u + j, v + j, pairs - j);
}

KB_AVX2 void YUY2ToChromaRow_AVX2(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int pairs) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int j = 0;
  for (; j + 16 <= pairs; j += 16) {
    const __m256i f0 = FloorAverage256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * j)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * j)));
    const __m256i f1 = FloorAverage256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * j + 32)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * j + 32)));
    const __m256i uw = _mm256_packus_epi32(_mm256_and_si256(_mm256_srli_epi32(f0, 8), low),
                                           _mm256_and_si256(_mm256_srli_epi32(f1, 8), low));
    const __m256i vw = _mm256_packus_epi32(_mm256_srli_epi32(f0, 24), _mm256_srli_epi32(f1, 24));
    // Dwords of four samples: u0-3 u8-11 v0-3 v8-11 | u4-7 u12-15 v4-7 v12-15, put in order.
    const __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uw, vw), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + j), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + j), _mm256_extracti128_si256(uv, 1));
  }
  YUY2ToChromaRow_SSE2(a + 4 * j, b + 4 * j, u + j, v + j, pairs - j);
}

KB_AVX2 void ScaleRGB32Row_AVX2(const uint8_t* srcRow, uint8_t* dst, int count, int64_t xStep, int srcWidth) {
  // Eight columns come from one window of 16 source pixels while 7 steps span at most 15 columns;
  // the accumulator stays in 32 bits for rows below 32768 pixels.
  if (srcWidth >= 32768 || xStep > 140434) {
    ScaleRGB32Row_C(srcRow, dst, count, xStep, srcWidth);
    return;
  }
  const int inside = ColumnsInside(count, xStep, srcWidth);
  const int step = static_cast<int>(xStep);
  const __m256i lanes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(step));
  const __m256i seven = _mm256_set1_epi32(7);
  uint32_t acc = 0;
  int c = 0;
  for (; c + 8 <= inside; c += 8, acc += 8u * static_cast<uint32_t>(step)) {
    const int base = static_cast<int>(acc >> 16);
    if (base + 16 > srcWidth) break;  // the window must stay inside the row
    const __m256i column = _mm256_srli_epi32(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(acc)), lanes), 16);
    const __m256i offset = _mm256_sub_epi32(column, _mm256_set1_epi32(base));
    const uint8_t* window = srcRow + 4 * static_cast<ptrdiff_t>(base);
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 32));
    const __m256i picked =
        _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(v0, offset), _mm256_permutevar8x32_epi32(v1, offset),
                           _mm256_cmpgt_epi32(offset, seven));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * static_cast<ptrdiff_t>(c)), picked);
  }
  int64_t a = static_cast<int64_t>(c) * xStep;
  const int64_t last = srcWidth - 1;
  for (; c < count; ++c) {
    int64_t sx = a >> 16;
    if (sx > last) sx = last;
    std::memcpy(dst + 4 * static_cast<ptrdiff_t>(c), srcRow + 4 * sx, 4);
    a += xStep;
  }
}

}  // namespace kb::convert::detail

#endif  // KB_CONVERT_X86
