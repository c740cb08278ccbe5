// Vector rows into YUY2. AVX2 code lives only in functions that carry the target attribute.
#include "to_yuy2_rows.h"

#ifdef KB_CONVERT_X86
#include <immintrin.h>

// The attribute permits AVX2 in the marked functions alone. A caller must know that the CPU has
// AVX2 before it enters one.
#define KB_AVX2 __attribute__((target("avx2")))

namespace kb::convert::detail {
namespace {

// Each pixel as four words; factors for its bytes 0, 1, 2 (the fourth byte weighs nothing).
struct Factors {
  int y[3], u[3], v[3];
};
// The factors follow byte order, not colour order: byte 0 of a BGRA pixel is blue, so the blue
// factor leads. The arithmetic below is then the same for both layouts.
constexpr Factors kBGRA = {{kYB, kYG, kYR}, {kUB, kUG, kUR}, {kVB, kVG, kVR}};
constexpr Factors kRGBA = {{kYR, kYG, kYB}, {kUR, kUG, kUB}, {kVR, kVG, kVB}};

inline __m128i Factors128(const int (&f)[3]) {
  // The multiply-add takes signed 16-bit words, so each factor must fit in a short; the cast would
  // cut a larger one silently. The zero in every fourth word cancels the fourth byte.
  return _mm_setr_epi16(static_cast<short>(f[0]), static_cast<short>(f[1]), static_cast<short>(f[2]), 0,
                        static_cast<short>(f[0]), static_cast<short>(f[1]), static_cast<short>(f[2]), 0);
}

// [a0 + a1, a2 + a3, b0 + b1, b2 + b3] of dwords: each pixel's (or pair's) two partial sums.
inline __m128i Gather(__m128i a, __m128i b) {
  // The multiply-add leaves two dwords a pixel, f0 * b0 + f1 * b1 and f2 * b2 + 0. One shuffle
  // picks the even dwords of both inputs, the other the odd ones, and their sum is four finished
  // totals in pixel order. The float casts reinterpret bits and convert nothing.
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

struct Consts128 {
  __m128i y, u, v, yOff, cOff;
  explicit Consts128(const Factors& f)
      : y(Factors128(f.y)), u(Factors128(f.u)), v(Factors128(f.v)), yOff(_mm_set1_epi32(kYOffset)),
        cOff(_mm_set1_epi32(kCOffset)) {}
};

// Eight 4-byte pixels (x0: 0..3, x1: 4..7) into sixteen YUY2 bytes.
inline __m128i EightPixels(__m128i x0, __m128i x1, const Consts128& k) {
  // Interleaving with zero widens bytes to words: a0 holds pixels 0 and 1, a1 2 and 3, a2 4 and 5,
  // a3 6 and 7.
  const __m128i zero = _mm_setzero_si128();
  const __m128i a0 = _mm_unpacklo_epi8(x0, zero), a1 = _mm_unpackhi_epi8(x0, zero);
  const __m128i a2 = _mm_unpacklo_epi8(x1, zero), a3 = _mm_unpackhi_epi8(x1, zero);
  // Luma totals carry 15 fraction bits. The offset has to go in before the shift, while those bits
  // are still there.
  const __m128i y03 = _mm_srai_epi32(_mm_add_epi32(Gather(_mm_madd_epi16(a0, k.y), _mm_madd_epi16(a1, k.y)), k.yOff), 15);
  const __m128i y47 = _mm_srai_epi32(_mm_add_epi32(Gather(_mm_madd_epi16(a2, k.y), _mm_madd_epi16(a3, k.y)), k.yOff), 15);
  // Pair sums, two pairs a register.
  const __m128i s01 = _mm_unpacklo_epi64(_mm_add_epi16(a0, _mm_srli_si128(a0, 8)), _mm_add_epi16(a1, _mm_srli_si128(a1, 8)));
  // Shifting by 8 bytes lays a pair's second pixel over its first, so the low half of each sum
  // holds the pair's channel totals, at most 255 + 255 = 510, which fits a word. The unpack drops
  // the high halves and keeps pairs 0 and 1 in s01, 2 and 3 here.
  const __m128i s23 = _mm_unpacklo_epi64(_mm_add_epi16(a2, _mm_srli_si128(a2, 8)), _mm_add_epi16(a3, _mm_srli_si128(a3, 8)));
  // The shift is 16, one more than for luma, because the inputs are sums of two pixels: blues of
  // 100 and 50 enter as 150, and the extra bit halves that to their average of 75.
  const __m128i u = _mm_srai_epi32(_mm_add_epi32(Gather(_mm_madd_epi16(s01, k.u), _mm_madd_epi16(s23, k.u)), k.cOff), 16);
  const __m128i v = _mm_srai_epi32(_mm_add_epi32(Gather(_mm_madd_epi16(s01, k.v), _mm_madd_epi16(s23, k.v)), k.cOff), 16);
  // Every value lies in 16..240 (the formula's range for any input), so no step needs to
  // saturate: words u | v << 16 interleave the chroma, and each luma word takes its chroma byte
  // above it.
  const __m128i uv = _mm_or_si128(u, _mm_slli_epi32(v, 16));  // u0 v0 u1 v1 ...
  const __m128i yw = _mm_packs_epi32(y03, y47);
  // x86 stores the low byte of a word first, so luma must be the low byte: luma 0x51 with chroma
  // 0x5A is the word 0x5A51, written as 51 5A. The chroma words run u0 v0 u1 v1, in step with luma
  // words 0 to 3.
  return _mm_or_si128(yw, _mm_slli_epi16(uv, 8));
}

// `f` gives the byte order of the pixels, and `Tail` must be a row for that same order, since it
// finishes the pairs that do not fill a vector step.
template <const Factors& f, void (*Tail)(const uint8_t*, uint8_t*, int)>
void Rgb32RowSSE2(const uint8_t* src, uint8_t* dst, int pairs) {
  const Consts128 k(f);
  int i = 0;
  // Four pairs are 32 source bytes and 16 output bytes. The bound admits full steps alone, so no
  // load or store passes the end of the row.
  for (; i + 4 <= pairs; i += 4) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * i));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), EightPixels(x0, x1, k));
  }
  // Zero to three pairs are left, or the whole row if it is shorter than one step. The pointers
  // advance by 8 source and 4 output bytes a pair.
  Tail(src + 8 * i, dst + 4 * i, pairs - i);
}

// AVX2: the SSE2 steps in each 128-bit lane. Lane 0 takes pixels 0..3 and 8..11, lane 1 pixels
// 4..7 and 12..15; one qword permute puts the output in order.
KB_AVX2 inline __m256i Factors256(const int (&f)[3]) {
  return _mm256_broadcastsi128_si256(Factors128(f));
}

KB_AVX2 inline __m256i Gather256(__m256i a, __m256i b) {
  // The shuffles work inside each 128-bit lane, so the totals of a0 and a1 come out as pixels 0..3
  // in the lower lane and 4..7 in the upper.
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  return _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

struct Consts256 {
  __m256i y, u, v, yOff, cOff;
};

KB_AVX2 inline Consts256 MakeConsts256(const Factors& f) {
  // The values fill the members in order of declaration, so reordering the fields of Consts256
  // means reordering this list too.
  return {Factors256(f.y), Factors256(f.u), Factors256(f.v), _mm256_set1_epi32(kYOffset), _mm256_set1_epi32(kCOffset)};
}

// Pixels as words, four to a word each: a0 holds pixels 0, 1 | 4, 5 (lane 0 | lane 1), a1 2, 3 |
// 6, 7, a2 8, 9 | 12, 13, a3 10, 11 | 14, 15.
KB_AVX2 inline __m256i SixteenPixelWords(__m256i a0, __m256i a1, __m256i a2, __m256i a3, const Consts256& k) {
  // Despite the names, y03 holds pixels 0..3 | 4..7 and y47 holds 8..11 | 12..15, by lane.
  const __m256i y03 =
      _mm256_srai_epi32(_mm256_add_epi32(Gather256(_mm256_madd_epi16(a0, k.y), _mm256_madd_epi16(a1, k.y)), k.yOff), 15);
  const __m256i y47 =
      _mm256_srai_epi32(_mm256_add_epi32(Gather256(_mm256_madd_epi16(a2, k.y), _mm256_madd_epi16(a3, k.y)), k.yOff), 15);
  // Pair sums as in EightPixels, by lane: pairs 0, 1 | 2, 3 here and 4, 5 | 6, 7 in s23. The
  // chroma thus falls into the same lane order as the luma below.
  const __m256i s01 = _mm256_unpacklo_epi64(_mm256_add_epi16(a0, _mm256_srli_si256(a0, 8)),
                                            _mm256_add_epi16(a1, _mm256_srli_si256(a1, 8)));
  const __m256i s23 = _mm256_unpacklo_epi64(_mm256_add_epi16(a2, _mm256_srli_si256(a2, 8)),
                                            _mm256_add_epi16(a3, _mm256_srli_si256(a3, 8)));
  const __m256i u =
      _mm256_srai_epi32(_mm256_add_epi32(Gather256(_mm256_madd_epi16(s01, k.u), _mm256_madd_epi16(s23, k.u)), k.cOff), 16);
  const __m256i v =
      _mm256_srai_epi32(_mm256_add_epi32(Gather256(_mm256_madd_epi16(s01, k.v), _mm256_madd_epi16(s23, k.v)), k.cOff), 16);
  const __m256i uv = _mm256_or_si256(u, _mm256_slli_epi32(v, 16));
  // The pack also stays within lanes and gives pixels 0..3, 8..11 | 4..7, 12..15.
  const __m256i yw = _mm256_packs_epi32(y03, y47);
  const __m256i out = _mm256_or_si256(yw, _mm256_slli_epi16(uv, 8));
  // Taking qwords 0, 2, 1, 3 swaps the middle two, which turns 0..3, 8..11, 4..7, 12..15 into
  // plain pixel order.
  return _mm256_permute4x64_epi64(out, _MM_SHUFFLE(3, 1, 2, 0));
}

KB_AVX2 inline __m256i SixteenPixels(__m256i x0, __m256i x1, const Consts256& k) {
  const __m256i zero = _mm256_setzero_si256();
  // With x0 holding pixels 0..7 and x1 8..15, the in-lane unpacks yield exactly the layout
  // SixteenPixelWords expects: the low unpack of x0 is pixels 0, 1 | 4, 5.
  return SixteenPixelWords(_mm256_unpacklo_epi8(x0, zero), _mm256_unpackhi_epi8(x0, zero), _mm256_unpacklo_epi8(x1, zero),
                           _mm256_unpackhi_epi8(x1, zero), k);
}

template <const Factors& f, void (*Tail)(const uint8_t*, uint8_t*, int)>
KB_AVX2 void Rgb32RowAVX2(const uint8_t* src, uint8_t* dst, int pairs) {
  const Consts256 k = MakeConsts256(f);
  int i = 0;
  // A step turns 64 source bytes into 32 output bytes; up to seven pairs remain for Tail.
  for (; i + 8 <= pairs; i += 8) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), SixteenPixels(x0, x1, k));
  }
  Tail(src + 8 * i, dst + 4 * i, pairs - i);
}

}  // namespace

void BGRAToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb32RowSSE2<kBGRA, BGRAToYUY2Row_C>(src, dst, pairs);
}
void RGBAToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb32RowSSE2<kRGBA, RGBAToYUY2Row_C>(src, dst, pairs);
}
KB_AVX2 void BGRAToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb32RowAVX2<kBGRA, BGRAToYUY2Row_C>(src, dst, pairs);
}
KB_AVX2 void RGBAToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb32RowAVX2<kRGBA, RGBAToYUY2Row_C>(src, dst, pairs);
}

namespace {

// SSE2 has no byte shuffle: 24-bit pixels are widened a chunk at a time on the stack, then
// converted as 32-bit ones.
template <void (*Row32)(const uint8_t*, uint8_t*, int), void (*Tail)(const uint8_t*, uint8_t*, int)>
void Rgb24RowSSE2(const uint8_t* src, uint8_t* dst, int pairs) {
  constexpr int kChunkPairs = 64;
  // Each pair takes 8 bytes once widened, so a full chunk of 128 pixels fills the 512 bytes
  // exactly.
  alignas(16) uint8_t wide[kChunkPairs * 8];
  int i = 0;
  while (pairs - i >= 4) {
    // Rounding down to a multiple of four keeps Row32 on its vector loop. For 70 pairs the chunks
    // are 64 and 4, and Tail gets the last 2. The loop condition guarantees n is at least 4, so i
    // always advances.
    const int n = (pairs - i < kChunkPairs ? pairs - i : kChunkPairs) & ~3;
    const uint8_t* s = src + 6 * i;
    for (int p = 0; p < 2 * n; ++p) {
      wide[4 * p] = s[3 * p];
      wide[4 * p + 1] = s[3 * p + 1];
      wide[4 * p + 2] = s[3 * p + 2];
      // The fourth byte has a factor of zero, so its value cannot change the result.
      wide[4 * p + 3] = 0;
    }
    // The widening keeps the channel order, so Row32 must be the 32-bit row with the same order:
    // BGRA for BGR24, RGBA for RGB24.
    Row32(wide, dst + 4 * i, n);
    i += n;
  }
  Tail(src + 6 * i, dst + 4 * i, pairs - i);
}

// Sixteen pixels from 48 bytes: four 16-byte loads, two to a register, and each pair of pixels
// widened straight to words by one shuffle. The loads start at bytes 0, 12, 24 and 32 (pixels 0, 4,
// 8 and, 4 bytes in, 12), so none reads past the 48.
template <const Factors& f, void (*Tail)(const uint8_t*, uint8_t*, int)>
KB_AVX2 void Rgb24RowAVX2(const uint8_t* src, uint8_t* dst, int pairs) {
  const Consts256 k = MakeConsts256(f);
  // The byte shuffle writes zero wherever an index has its top bit set, so z both widens bytes to
  // words and clears the fourth word of each pixel.
  constexpr char z = -1;
  const __m256i first = _mm256_setr_epi8(0, z, 1, z, 2, z, z, z, 3, z, 4, z, 5, z, z, z, 0, z, 1, z, 2, z, z, z, 3, z, 4,
                                         z, 5, z, z, z);
  // `first` takes bytes 0..5 of a lane, two pixels, and `second` bytes 6..11, the next two. Bytes
  // 12..15 of these loads go unused.
  const __m256i second = _mm256_setr_epi8(6, z, 7, z, 8, z, z, z, 9, z, 10, z, 11, z, z, z, 6, z, 7, z, 8, z, z, z, 9, z,
                                          10, z, 11, z, z, z);
  // The same, the upper lane 4 bytes further in.
  const __m256i firstLast = _mm256_setr_epi8(0, z, 1, z, 2, z, z, z, 3, z, 4, z, 5, z, z, z, 4, z, 5, z, 6, z, z, z, 7,
                                             z, 8, z, 9, z, z, z);
  // The upper lane is loaded from byte 32, but pixel 12 starts at byte 36, hence the shift of 4:
  // pixel 14 starts at byte 42, index 10 here.
  const __m256i secondLast = _mm256_setr_epi8(6, z, 7, z, 8, z, z, z, 9, z, 10, z, 11, z, z, z, 10, z, 11, z, 12, z, z,
                                              z, 13, z, 14, z, 15, z, z, z);
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  int i = 0;
  for (; i + 8 <= pairs; i += 8) {
    const uint8_t* s = src + 6 * i;
    const __m256i v0 = _mm256_inserti128_si256(_mm256_castsi128_si256(load(s)), load(s + 12), 1);
    // Loading pixel 12 from its own start, byte 36, would reach byte 52, past the end of the last
    // step's data.
    const __m256i v1 = _mm256_inserti128_si256(_mm256_castsi128_si256(load(s + 24)), load(s + 32), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i),
                        SixteenPixelWords(_mm256_shuffle_epi8(v0, first), _mm256_shuffle_epi8(v0, second),
                                          _mm256_shuffle_epi8(v1, firstLast), _mm256_shuffle_epi8(v1, secondLast), k));
  }
  Tail(src + 6 * i, dst + 4 * i, pairs - i);
}

}  // namespace

void BGR24ToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs) {
  // The 32-bit row converts the widened chunks, while the tail reads the original 24-bit source
  // and so must be a 24-bit row.
  Rgb24RowSSE2<BGRAToYUY2Row_SSE2, BGR24ToYUY2Row_C>(src, dst, pairs);
}
void RGB24ToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb24RowSSE2<RGBAToYUY2Row_SSE2, RGB24ToYUY2Row_C>(src, dst, pairs);
}
KB_AVX2 void BGR24ToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs) {
  // The 32-bit factors serve here as well, because the shuffles put the three channels into words
  // 0 to 2 of each pixel.
  Rgb24RowAVX2<kBGRA, BGR24ToYUY2Row_C>(src, dst, pairs);
}
KB_AVX2 void RGB24ToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs) {
  Rgb24RowAVX2<kRGBA, RGB24ToYUY2Row_C>(src, dst, pairs);
}

void UYVYToYUY2Row_SSE2(const uint8_t* src, uint8_t* dst, int pairs) {
  int i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    // Within each word the left shift moves the low byte up, the right shift moves the high byte
    // down, and both fill with zeros, so the OR swaps the two: 5A 51 becomes 51 5A.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)));
  }
  UYVYToYUY2Row_C(src + 4 * i, dst + 4 * i, pairs - i);
}

// One byte shuffle swaps each word; two registers a step keep the loads ahead of the stores.
KB_AVX2 void UYVYToYUY2Row_AVX2(const uint8_t* src, uint8_t* dst, int pairs) {
  // The shuffle indexes within its own lane, so the upper half repeats indices 0..15 rather than
  // going on to 31.
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9,
                                        8, 11, 10, 13, 12, 15, 14);
  int i = 0;
  for (; i + 16 <= pairs; i += 16) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), _mm256_shuffle_epi8(x0, swap));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i + 32), _mm256_shuffle_epi8(x1, swap));
  }
  // Fewer than 16 pairs remain, so this runs at most once and leaves up to seven for the C row.
  for (; i + 8 <= pairs; i += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), _mm256_shuffle_epi8(x, swap));
  }
  UYVYToYUY2Row_C(src + 4 * i, dst + 4 * i, pairs - i);
}

void NV12ToYUY2Row_SSE2(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int pairs) {
  int i = 0;
  for (; i + 8 <= pairs; i += 8) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i));
    // NV12 chroma is already U V U V, so interleaving it with luma gives Y0 U Y1 V directly. Eight
    // pairs read 16 bytes from each plane and write 32.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_unpacklo_epi8(l, c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i + 16), _mm_unpackhi_epi8(l, c));
  }
  NV12ToYUY2Row_C(y + 2 * i, uv + 2 * i, dst + 4 * i, pairs - i);
}

KB_AVX2 inline void StoreInterleaved(uint8_t* dst, __m256i l, __m256i c) {
  // The unpacks work by lane: lo covers luma bytes 0..7 | 16..23 and hi 8..15 | 24..31. Selector
  // 0x20 joins the two lower lanes, for bytes 0..15, and 0x31 the two upper ones. Storing lo and
  // hi as they are would swap the middle 16-byte blocks.
  const __m256i lo = _mm256_unpacklo_epi8(l, c), hi = _mm256_unpackhi_epi8(l, c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
}

KB_AVX2 void NV12ToYUY2Row_AVX2(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int pairs) {
  int i = 0;
  for (; i + 16 <= pairs; i += 16) {
    StoreInterleaved(dst + 4 * i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * i)),
                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv + 2 * i)));
  }
  // Up to 15 pairs go to the C row. Both planes advance by two bytes a pair.
  NV12ToYUY2Row_C(y + 2 * i, uv + 2 * i, dst + 4 * i, pairs - i);
}

void I420ToYUY2Row_SSE2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int pairs) {
  int i = 0;
  for (; i + 8 <= pairs; i += 8) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
    // Eight pairs have just 8 U and 8 V bytes, so half-width loads keep within the chroma planes.
    // U goes first, which makes c look like NV12 chroma.
    const __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i)),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_unpacklo_epi8(l, c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i + 16), _mm_unpackhi_epi8(l, c));
  }
  // Luma advances two bytes a pair, each chroma plane one.
  I420ToYUY2Row_C(y + 2 * i, u + i, v + i, dst + 4 * i, pairs - i);
}

KB_AVX2 void I420ToYUY2Row_AVX2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int pairs) {
  int i = 0;
  for (; i + 16 <= pairs; i += 16) {
    const __m128i cu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i cv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    // The 128-bit unpacks give chroma pairs 0..7 and 8..15, placed in the lower and upper lane.
    // That is the sequential order StoreInterleaved needs; a 256-bit unpack of the planes would
    // mix the lanes.
    const __m256i c = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(cu, cv)), _mm_unpackhi_epi8(cu, cv), 1);
    StoreInterleaved(dst + 4 * i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * i)), c);
  }
  I420ToYUY2Row_C(y + 2 * i, u + i, v + i, dst + 4 * i, pairs - i);
}

}  // namespace kb::convert::detail

#endif  // KB_CONVERT_X86
