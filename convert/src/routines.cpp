// The routine tables: the reference (plain rows, every row computed) and the fast paths.
#include "frames.h"
#include "kb/convert/paths.h"

namespace kb::convert {
namespace {

using namespace detail;

// Entries are matched to ConvertRoutines by position, so each table must keep this order. The YV12
// entry names its own planes instantiation, so a change of luma or chroma kernel has to be made in
// both entries.
constexpr ConvertRoutines kReference = {
    ConvertYUY2ToRGB32Frame<YUY2ToRGB32Row_C>,
    ScaleRGB32Frame<ScaleRGB32Row_C, false>,
    ScaleYUY2Frame<ScaleYUY2Row_C, false>,
    ConvertYUY2ToPlanesFrame<YUY2ToLumaRow_C, YUY2ToChromaRow_C, false>,
    CopyRGB32RowsFrame,
    ConvertRGB32ToRGB24Frame<RGB32ToRGB24Row_C>,
    ConvertToYV12Frame<ConvertYUY2ToPlanesFrame<YUY2ToLumaRow_C, YUY2ToChromaRow_C, false>>,
    ConvertYUY2ToRGB24Frame<YUY2ToRGB24Row_Windowed<YUY2ToRGB32Row_C, RGB32ToRGB24Row_C>>,
};

#ifdef KB_CONVERT_X86
// The scalers copy repeated rows; their columns have no SSE2 form worth having.
constexpr ConvertRoutines kSSE2 = {
    ConvertYUY2ToRGB32Frame<YUY2ToRGB32Row_SSE2>,
    ScaleRGB32Frame<ScaleRGB32Row_C, true>,
    ScaleYUY2Frame<ScaleYUY2Row_Fast, true>,
    ConvertYUY2ToPlanesFrame<YUY2ToLumaRow_SSE2, YUY2ToChromaRow_SSE2, true>,
    CopyRGB32RowsFrame,
    ConvertRGB32ToRGB24Frame<RGB32ToRGB24Row_SSE2>,
    ConvertToYV12Frame<ConvertYUY2ToPlanesFrame<YUY2ToLumaRow_SSE2, YUY2ToChromaRow_SSE2, true>>,
    ConvertYUY2ToRGB24Frame<YUY2ToRGB24Row_Windowed<YUY2ToRGB32Row_SSE2, RGB32ToRGB24Row_SSE2>>,
};

// The YUY2 scaler stands here without a ScaleYUY2Frame wrapper because it already handles the
// whole frame, planning its shuffles once for all rows.
constexpr ConvertRoutines kAVX2 = {
    ConvertYUY2ToRGB32Frame<YUY2ToRGB32Row_AVX2>,
    ScaleRGB32Frame<ScaleRGB32Row_AVX2, true>,
    ScaleYUY2_AVX2,
    ConvertYUY2ToPlanesFrame<YUY2ToLumaRow_AVX2, YUY2ToChromaRow_AVX2, true>,
    CopyRGB32RowsFrame,
    ConvertRGB32ToRGB24Frame<RGB32ToRGB24Row_AVX2>,
    ConvertToYV12Frame<ConvertYUY2ToPlanesFrame<YUY2ToLumaRow_AVX2, YUY2ToChromaRow_AVX2, true>>,
    ConvertYUY2ToRGB24Frame<YUY2ToRGB24Row_Windowed<YUY2ToRGB32Row_AVX2, RGB32ToRGB24Row_AVX2>>,
};

// Still needs AVX2 at run time: the YUY2 scaler and the RGB24 step are the AVX2 ones, and the
// AVX-512 rows hand their tails to AVX2 rows. The last entry writes RGB24 directly, using the
// RGB32 window only for its tail.
constexpr ConvertRoutines kAVX512 = {
    ConvertYUY2ToRGB32Frame<YUY2ToRGB32Row_AVX512>,
    ScaleRGB32Frame<ScaleRGB32Row_AVX512, true>,
    ScaleYUY2_AVX2,
    ConvertYUY2ToPlanesFrame<YUY2ToLumaRow_AVX512, YUY2ToChromaRow_AVX512, true>,
    CopyRGB32RowsFrame,
    ConvertRGB32ToRGB24Frame<RGB32ToRGB24Row_AVX2>,  // bound by memory: AVX-512 measured no faster
    ConvertToYV12Frame<ConvertYUY2ToPlanesFrame<YUY2ToLumaRow_AVX512, YUY2ToChromaRow_AVX512, true>>,
    ConvertYUY2ToRGB24Frame<YUY2ToRGB24Row_AVX512>,
};
#endif

}  // namespace

// Returns a pointer to a constant table with static lifetime, so the caller never frees it, or
// null when the path is not supported.
const ConvertRoutines* RoutinesFor(tovix::SimdPath path) {
  // Tested before any table is chosen, since running a vector row on a processor lacking its
  // instructions would fault.
  if (!tovix::SimdPathSupported(path)) return nullptr;
  switch (path) {
#ifdef KB_CONVERT_X86
    case tovix::SimdPath::kAVX512:
      return &kAVX512;
    case tovix::SimdPath::kAVX2:
      return &kAVX2;
    case tovix::SimdPath::kSSE2:
      return &kSSE2;
#endif
    // Takes every supported path without a case above; where KB_CONVERT_X86 is undefined, that is
    // all of them.
    default:
      return &kReference;
  }
}

}  // namespace kb::convert
