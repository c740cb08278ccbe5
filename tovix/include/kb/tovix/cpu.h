// Which vector instruction sets the pixel routines may use on this CPU.
#pragma once

namespace kb::tovix {

// The code paths every pixel routine offers, slowest first. kPlain is the portable reference.
// kAVX512 needs AVX-512 F, BW, VL and VBMI, and the OS saving the mask and ZMM registers.
enum class SimdPath { kPlain = 0, kSSE2 = 1, kAVX2 = 2, kAVX512 = 3 };

// Whether this CPU (and the OS, for the AVX register state) can run the path. kPlain always can.
bool SimdPathSupported(SimdPath path);

// The fastest supported path; detected once, then cached.
SimdPath BestSimdPath();

// Whether the CPU's byte string move runs in whole lines (enhanced string moves); detected once.
bool FastStringMoveSupported();

// "plain", "sse2", "avx2", "avx512".
const char* SimdPathName(SimdPath path);

}  // namespace kb::tovix
