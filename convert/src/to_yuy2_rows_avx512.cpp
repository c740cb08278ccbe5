// AVX-512 rows into YUY2 (F, BW, VBMI) for the colour conversions, which are bound by their
// arithmetic; the interleaving rows are bound by memory and keep their AVX2 form. The instructions
// live only in functions that carry the target attribute.
#include "to_yuy2_rows.h"

#ifdef KB_CONVERT_X86
// GCC 12's AVX-512 headers start some results from an undefined register and warn of it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define KB_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

namespace kb::convert::detail {
namespace {

// Factors of a pixel's bytes 0, 1, 2 (the fourth weighs nothing), as in the AVX2 rows.
struct Factors {
  int y[3], u[3], v[3];
};
constexpr Factors kBGRA = {{kYB, kYG, kYR}, {kUB, kUG, kUR}, {kVB, kVG, kVR}};
constexpr Factors kRGBA = {{kYR, kYG, kYB}, {kUR, kUG, kUB}, {kVR, kVG, kVB}};

KB_AVX512 inline __m512i Factors512(const int (&f)[3]) {
  const short a = static_cast<short>(f[0]), b = static_cast<short>(f[1]), c = static_cast<short>(f[2]);
  return _mm512_set_epi16(0, c, b, a, 0, c, b, a, 0, c, b, a, 0, c, b, a, 0, c, b, a, 0, c, b, a, 0, c, b, a, 0, c, b,
                          a);
}

// [a0 + a1, a2 + a3, b0 + b1, b2 + b3] of dwords in each lane: each pixel's (or pair's) two sums.
KB_AVX512 inline __m512i Gather512(__m512i a, __m512i b) {
  const __m512 fa = _mm512_castsi512_ps(a), fb = _mm512_castsi512_ps(b);
  return _mm512_add_epi32(_mm512_castps_si512(_mm512_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm512_castps_si512(_mm512_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

struct Consts512 {
  __m512i y, u, v, yOff, cOff, order;
};

KB_AVX512 inline Consts512 MakeConsts512(const Factors& f) {
  return {Factors512(f.y),
          Factors512(f.u),
          Factors512(f.v),
          _mm512_set1_epi32(kYOffset),
          _mm512_set1_epi32(kCOffset),
          _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7)};
}

// 32 pixels as words, four to a pixel: in lane L, a0 holds pixels 4L, 4L + 1, a1 4L + 2, 4L + 3,
// a2 and a3 the same 16 pixels on. Each lane's output holds pixels 4L .. 4L + 3 and 16 + 4L ..
// 19 + 4L; one qword permute puts them in order.
KB_AVX512 inline __m512i ThirtyTwoPixelWords(__m512i a0, __m512i a1, __m512i a2, __m512i a3, const Consts512& k) {
  const __m512i y03 =
      _mm512_srai_epi32(_mm512_add_epi32(Gather512(_mm512_madd_epi16(a0, k.y), _mm512_madd_epi16(a1, k.y)), k.yOff), 15);
  const __m512i y47 =
      _mm512_srai_epi32(_mm512_add_epi32(Gather512(_mm512_madd_epi16(a2, k.y), _mm512_madd_epi16(a3, k.y)), k.yOff), 15);
  const __m512i s01 = _mm512_unpacklo_epi64(_mm512_add_epi16(a0, _mm512_bsrli_epi128(a0, 8)),
                                            _mm512_add_epi16(a1, _mm512_bsrli_epi128(a1, 8)));
  const __m512i s23 = _mm512_unpacklo_epi64(_mm512_add_epi16(a2, _mm512_bsrli_epi128(a2, 8)),
                                            _mm512_add_epi16(a3, _mm512_bsrli_epi128(a3, 8)));
  const __m512i u =
      _mm512_srai_epi32(_mm512_add_epi32(Gather512(_mm512_madd_epi16(s01, k.u), _mm512_madd_epi16(s23, k.u)), k.cOff), 16);
  const __m512i v =
      _mm512_srai_epi32(_mm512_add_epi32(Gather512(_mm512_madd_epi16(s01, k.v), _mm512_madd_epi16(s23, k.v)), k.cOff), 16);
  const __m512i uv = _mm512_packs_epi32(u, v);
  const __m512i uvw = _mm512_unpacklo_epi16(uv, _mm512_bsrli_epi128(uv, 8));
  const __m512i yw = _mm512_packs_epi32(y03, y47);
  const __m512i out = _mm512_unpacklo_epi8(_mm512_packus_epi16(yw, yw), _mm512_packus_epi16(uvw, uvw));
  return _mm512_permutexvar_epi64(k.order, out);
}

template <const Factors& f, void (*Tail)(const uint8_t*, uint8_t*, int)>
KB_AVX512 void Rgb32RowAVX512(const uint8_t* src, uint8_t* dst, int pairs) {
  const Consts512 k = MakeConsts512(f);
  const __m512i zero = _mm512_setzero_si512();
  int i = 0;
  for (; i + 16 <= pairs; i += 16) {
    const __m512i x0 = _mm512_loadu_si512(src + 8 * i);
    const __m512i x1 = _mm512_loadu_si512(src + 8 * i + 64);
    _mm512_storeu_si512(dst + 4 * i,
                        ThirtyTwoPixelWords(_mm512_unpacklo_epi8(x0, zero), _mm512_unpackhi_epi8(x0, zero),
                                            _mm512_unpacklo_epi8(x1, zero), _mm512_unpackhi_epi8(x1, zero), k));
  }
  Tail(src + 8 * i, dst + 4 * i, pairs - i);
}

// The words of a0 .. a3 straight from 24-bit pixels by one byte permute each: `first` is the
// first pixel of lane 0, `base` the byte the loaded register starts at.
KB_AVX512 inline __m512i Widen24(int first, int base) {
  alignas(64) uint8_t c[64];
  for (int j = 0; j < 64; ++j) {
    const int lane = j / 16, word = (j % 16) / 2, channel = word % 4;
    const int pixel = first + 4 * lane + word / 4;
    c[j] = static_cast<uint8_t>(j % 2 == 0 && channel < 3 ? 3 * pixel + channel - base : 0);
  }
  return _mm512_load_si512(c);
}

// The bytes Widen24 fills: the low byte of each word but the fourth of a pixel.
constexpr __mmask64 kWidenBytes = 0x1515151515151515ull;

template <const Factors& f, void (*Tail)(const uint8_t*, uint8_t*, int)>
KB_AVX512 void Rgb24RowAVX512(const uint8_t* src, uint8_t* dst, int pairs) {
  const Consts512 k = MakeConsts512(f);
  const __m512i c0 = Widen24(0, 0), c1 = Widen24(2, 0), c2 = Widen24(16, 32), c3 = Widen24(18, 32);
  int i = 0;
  for (; i + 16 <= pairs; i += 16) {  // 96 bytes: [0, 64) and [32, 96)
    const uint8_t* s = src + 6 * i;
    const __m512i lo = _mm512_loadu_si512(s), hi = _mm512_loadu_si512(s + 32);
    _mm512_storeu_si512(dst + 4 * i, ThirtyTwoPixelWords(_mm512_maskz_permutexvar_epi8(kWidenBytes, c0, lo),
                                                         _mm512_maskz_permutexvar_epi8(kWidenBytes, c1, lo),
                                                         _mm512_maskz_permutexvar_epi8(kWidenBytes, c2, hi),
                                                         _mm512_maskz_permutexvar_epi8(kWidenBytes, c3, hi), k));
  }
  Tail(src + 6 * i, dst + 4 * i, pairs - i);
}

}  // namespace

KB_AVX512 void BGRAToYUY2Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb32RowAVX512<kBGRA, BGRAToYUY2Row_AVX2>(src, dst, pairs);
}
KB_AVX512 void RGBAToYUY2Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb32RowAVX512<kRGBA, RGBAToYUY2Row_AVX2>(src, dst, pairs);
}
KB_AVX512 void BGR24ToYUY2Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb24RowAVX512<kBGRA, BGR24ToYUY2Row_AVX2>(src, dst, pairs);
}
KB_AVX512 void RGB24ToYUY2Row_AVX512(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb24RowAVX512<kRGBA, RGB24ToYUY2Row_AVX2>(src, dst, pairs);
}

}  // namespace kb::convert::detail

#endif  // KB_CONVERT_X86
