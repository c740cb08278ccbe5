// Kestrune_Tovix64.dll: the media library with the YUY2 mirror.
#include <type_traits>

#include "kb/tovix/loader.h"
#include "kb/tovix/mirror.h"

// Hands back the result of MirrorYUY2 unchanged. C linkage keeps the name undecorated, because the
// loader looks it up by that text.
extern "C" int KB_TOVIX_CALL FlipHorizontalYUY2Ex(const unsigned char* src, unsigned char* dst, int width, int height) {
  return kb::tovix::MirrorYUY2(src, dst, width, height);
}

static_assert(std::is_same_v<decltype(&FlipHorizontalYUY2Ex), FlipHorizontalYUY2ExFn>,
              "the export must keep the shape callers look up");
