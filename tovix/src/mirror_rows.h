// Row kernels of the mirror. Each writes `pairs` pixel pairs of src into dst in reverse order.
#pragma once
#include <cstdint>

namespace kb::tovix::detail {

void MirrorRowYUY2_C(const uint8_t* src, uint8_t* dst, int pairs);
#if defined(__x86_64__) || defined(_M_X64)
void MirrorRowYUY2_SSE2(const uint8_t* src, uint8_t* dst, int pairs);
void MirrorRowYUY2_AVX2(const uint8_t* src, uint8_t* dst, int pairs);
#endif

}  // namespace kb::tovix::detail
