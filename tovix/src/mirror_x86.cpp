// Vector rows of the mirror. AVX2 code is confined to functions carrying the target attribute,
// so nothing else in the program is compiled for AVX2.
#include "mirror_rows.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>

namespace kb::tovix::detail {

void MirrorRowYUY2_SSE2(const uint8_t* src, uint8_t* dst, int pairs) {
  const __m128i lumaMask = _mm_set1_epi32(0x00FF00FF);
  int k = 0;
  for (; k + 4 <= pairs; k += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * k));
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));  // pairs in reverse order
    const __m128i luma = _mm_and_si128(v, lumaMask);
    const __m128i swapped = _mm_or_si128(_mm_slli_epi32(luma, 16), _mm_srli_epi32(luma, 16));
    v = _mm_or_si128(_mm_andnot_si128(lumaMask, v), swapped);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * (pairs - 4 - k)), v);
  }
  MirrorRowYUY2_C(src + 4 * k, dst, pairs - k);
}

__attribute__((target("avx2"))) void MirrorRowYUY2_AVX2(const uint8_t* src, uint8_t* dst, int pairs) {
  // Within each 128-bit lane: pairs reversed, bytes of a pair as Y1 U Y0 V; then the lanes swap.
  const __m256i order = _mm256_setr_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15, 10, 9, 8,
                                         11, 6, 5, 4, 7, 2, 1, 0, 3);
  int k = 0;
  for (; k + 8 <= pairs; k += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * k));
    v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, order), 0x4E);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * (pairs - 8 - k)), v);
  }
  MirrorRowYUY2_SSE2(src + 4 * k, dst, pairs - k);
}

}  // namespace kb::tovix::detail

#endif
