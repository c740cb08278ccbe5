// Whole-frame copies. A frame of megabytes that another thread wrote a moment ago, or reads next,
// copies fastest with the CPU's own string move where it has the fast form; the C library's copy
// (under Wine, 16 bytes a step) is the fallback.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kb::convert {

// The bytes of std::memcpy(dst, src, bytes): the ranges must not overlap.
void CopyFrame(uint8_t* dst, const uint8_t* src, size_t bytes);

}  // namespace kb::convert
