#include "kb/tovix/cpu.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#define KB_X86_64 1
#endif

namespace kb::tovix {
namespace {

#ifdef KB_X86_64
bool DetectAvx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return false;
  // The OS must save the YMM registers (XCR0 bits 1 and 2), or AVX code faults.
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 0x6u) != 0x6u) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & (1u << 5)) != 0;
}
#endif

SimdPath Detect() {
#ifdef KB_X86_64
  return DetectAvx2() ? SimdPath::kAVX2 : SimdPath::kSSE2;  // SSE2 is part of x86-64
#else
  return SimdPath::kPlain;
#endif
}

}  // namespace

SimdPath BestSimdPath() {
  static const SimdPath best = Detect();
  return best;
}

bool SimdPathSupported(SimdPath path) { return static_cast<int>(path) <= static_cast<int>(BestSimdPath()); }

const char* SimdPathName(SimdPath path) {
  switch (path) {
    case SimdPath::kPlain:
      return "plain";
    case SimdPath::kSSE2:
      return "sse2";
    case SimdPath::kAVX2:
      return "avx2";
  }
  return "?";
}

}  // namespace kb::tovix
