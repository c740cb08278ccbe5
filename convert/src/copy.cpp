#include "kb/convert/copy.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#define KB_COPY_X86 1
#endif

namespace kb::convert {
namespace {

#ifdef KB_COPY_X86
// Enhanced string moves (leaf 7, EBX bit 9): a byte move that runs in whole lines.
bool FastStringMove() {
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & (1u << 9)) != 0;
}

// Below this a string move's start-up costs more than it saves.
constexpr size_t kStringMoveFrom = 4096;
#endif

}  // namespace

void CopyFrame(uint8_t* dst, const uint8_t* src, size_t bytes) {
#ifdef KB_COPY_X86
  static const bool fast = FastStringMove();
  if (fast && bytes >= kStringMoveFrom) {
    __asm__ volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(bytes) : : "memory");
    return;
  }
#endif
  if (bytes != 0) std::memcpy(dst, src, bytes);
}

}  // namespace kb::convert
