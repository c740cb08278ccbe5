#include "kb/tovix/cpu.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#define KB_X86_64 1
#endif

namespace kb::tovix {
namespace {

#ifdef KB_X86_64
SimdPath DetectX86() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return SimdPath::kSSE2;  // SSE2 is part of x86-64
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return SimdPath::kSSE2;
  // The OS must save the registers a path uses, or its code faults: XMM and YMM (XCR0 bits 1, 2);
  // for AVX-512 also the mask registers and both halves of the ZMM file (bits 5, 6, 7).
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 0x6u) != 0x6u) return SimdPath::kSSE2;
  if (__get_cpuid_max(0, nullptr) < 7) return SimdPath::kSSE2;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if ((ebx & (1u << 5)) == 0) return SimdPath::kSSE2;
  const bool f = (ebx & (1u << 16)) != 0;
  const bool bw = (ebx & (1u << 30)) != 0;
  const bool vl = (ebx & (1u << 31)) != 0;
  const bool vbmi = (ecx & (1u << 1)) != 0;
  if (f && bw && vl && vbmi && (xcr0Low & 0xE6u) == 0xE6u) return SimdPath::kAVX512;
  return SimdPath::kAVX2;
}
#endif

SimdPath Detect() {
#ifdef KB_X86_64
  return DetectX86();
#else
  return SimdPath::kPlain;
#endif
}

}  // namespace

SimdPath BestSimdPath() {
  static const SimdPath best = Detect();
  return best;
}

bool FastStringMoveSupported() {
#ifdef KB_X86_64
  static const bool fast = [] {
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & (1u << 9)) != 0;  // leaf 7, EBX bit 9
  }();
  return fast;
#else
  return false;
#endif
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
    case SimdPath::kAVX512:
      return "avx512";
  }
  return "?";
}

}  // namespace kb::tovix
