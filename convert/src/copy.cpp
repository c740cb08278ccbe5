#include "kb/convert/copy.h"

#include <cstring>

#include "kb/tovix/cpu.h"

#if defined(__x86_64__) || defined(_M_X64)
#define KB_COPY_X86 1
#endif

namespace kb::convert {
namespace {

#ifdef KB_COPY_X86
// Below this a string move's start-up costs more than it saves.
constexpr size_t kStringMoveFrom = 4096;
#endif

}  // namespace

void CopyFrame(uint8_t* dst, const uint8_t* src, size_t bytes) {
#ifdef KB_COPY_X86
  if (bytes >= kStringMoveFrom && tovix::FastStringMoveSupported()) {
    __asm__ volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(bytes) : : "memory");
    return;
  }
#endif
  if (bytes != 0) std::memcpy(dst, src, bytes);
}

}  // namespace kb::convert
