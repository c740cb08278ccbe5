// Frame loops and routine tables of the conversions into YUY2.
#include "kb/convert/to_yuy2.h"

#include "to_yuy2_rows.h"

namespace kb::convert {
namespace {

using namespace detail;

// Runs one row kernel down a single-plane frame. The kernel is a template argument, so each table
// entry is its own function and the kernel is named at compile time, not looked up per row.
template <PackedToYUY2Row Row>
void PackedFrame(const SourcePlanes& src, uint8_t* dst, int width, int height) {
  // Output rows are packed with no padding, two bytes a pixel. The kernels count in pairs, so
  // `width / 2` covers the row only for an even width, which ConvertToYUY2 enforces before
  // calling.
  const ptrdiff_t out = static_cast<ptrdiff_t>(width) * 2;
  for (int r = 0; r < height; ++r) Row(src.row[0] + r * src.step[0], dst + r * out, width / 2);
}

template <SemiPlanarToYUY2Row Row>
void SemiPlanarFrame(const SourcePlanes& src, uint8_t* dst, int width, int height) {
  const ptrdiff_t out = static_cast<ptrdiff_t>(width) * 2;
  for (int r = 0; r < height; ++r) {
    // Two luma rows share one chroma row: with height 5 the rows r = 0..4 read chroma rows 0, 0,
    // 1, 1, 2, the three that PlaneRows reports.
    Row(src.row[0] + r * src.step[0], src.row[1] + (r / 2) * src.step[1], dst + r * out, width / 2);
  }
}

template <PlanarToYUY2Row Row>
void PlanarFrame(const SourcePlanes& src, uint8_t* dst, int width, int height) {
  const ptrdiff_t out = static_cast<ptrdiff_t>(width) * 2;
  for (int r = 0; r < height; ++r) {
    const ptrdiff_t c = r / 2;
    Row(src.row[0] + r * src.step[0], src.row[1] + c * src.step[1], src.row[2] + c * src.step[2], dst + r * out,
        width / 2);
  }
}

// Entries are picked by the numeric value of SendFormat, so all the tables must keep the same
// order.
constexpr ToYUY2Routines kReference = {{
    PackedFrame<BGRAToYUY2Row_C>,
    PackedFrame<RGBAToYUY2Row_C>,
    PackedFrame<BGR24ToYUY2Row_C>,
    PackedFrame<YUY2ToYUY2Row_C>,
    PackedFrame<UYVYToYUY2Row_C>,
    SemiPlanarFrame<NV12ToYUY2Row_C>,
    PlanarFrame<I420ToYUY2Row_C>,
    PackedFrame<RGB24ToYUY2Row_C>,
}};

#ifdef KB_CONVERT_X86
// YUY2 in is a copy of each row: memcpy is as fast as it gets on every path.
constexpr ToYUY2Routines kSSE2 = {{
    PackedFrame<BGRAToYUY2Row_SSE2>,
    PackedFrame<RGBAToYUY2Row_SSE2>,
    PackedFrame<BGR24ToYUY2Row_SSE2>,
    PackedFrame<YUY2ToYUY2Row_C>,
    PackedFrame<UYVYToYUY2Row_SSE2>,
    SemiPlanarFrame<NV12ToYUY2Row_SSE2>,
    PlanarFrame<I420ToYUY2Row_SSE2>,
    PackedFrame<RGB24ToYUY2Row_SSE2>,
}};

constexpr ToYUY2Routines kAVX2 = {{
    PackedFrame<BGRAToYUY2Row_AVX2>,
    PackedFrame<RGBAToYUY2Row_AVX2>,
    PackedFrame<BGR24ToYUY2Row_AVX2>,
    PackedFrame<YUY2ToYUY2Row_C>,
    PackedFrame<UYVYToYUY2Row_AVX2>,
    SemiPlanarFrame<NV12ToYUY2Row_AVX2>,
    PlanarFrame<I420ToYUY2Row_AVX2>,
    PackedFrame<RGB24ToYUY2Row_AVX2>,
}};

// The interleaving formats have no AVX-512 rows and borrow the AVX2 ones.
constexpr ToYUY2Routines kAVX512 = {{
    PackedFrame<BGRAToYUY2Row_AVX512>,
    PackedFrame<RGBAToYUY2Row_AVX512>,
    PackedFrame<BGR24ToYUY2Row_AVX512>,
    PackedFrame<YUY2ToYUY2Row_C>,
    PackedFrame<UYVYToYUY2Row_AVX2>,
    SemiPlanarFrame<NV12ToYUY2Row_AVX2>,
    PlanarFrame<I420ToYUY2Row_AVX2>,
    PackedFrame<RGB24ToYUY2Row_AVX512>,
}};
#endif

}  // namespace

size_t PlaneRowBytes(SendFormat format, int plane, int width) {
  // Clamped before the cast, since a negative width would turn into a huge size_t.
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  // Chroma pairs rounded up: width 5 gives 3, so a YUY2 row takes 12 bytes, an NV12 chroma row 6
  // and an I420 one 3.
  const size_t half = (w + 1) / 2;
  switch (format) {
    case SendFormat::kBGRA:
    case SendFormat::kRGBA:
      return plane == 0 ? w * 4 : 0;
    case SendFormat::kBGR24:
    case SendFormat::kRGB24:
      return plane == 0 ? w * 3 : 0;
    case SendFormat::kYUY2:
    case SendFormat::kUYVY:
      return plane == 0 ? half * 4 : 0;
    case SendFormat::kNV12:
      return plane == 0 ? w : plane == 1 ? half * 2 : 0;
    case SendFormat::kI420:
      return plane == 0 ? w : plane <= 2 ? half : 0;
  }
  return 0;
}

int PlaneRows(SendFormat format, int plane, int height) {
  if (height <= 0 || plane < 0 || plane > 2) return 0;
  if (plane == 0) return height;
  if (format == SendFormat::kNV12 && plane == 1) return (height + 1) / 2;
  if (format == SendFormat::kI420) return (height + 1) / 2;
  // Packed formats have no second or third plane, and NV12 no third.
  return 0;
}

// Returns null when the path is not supported here, so callers asking for a particular path must
// check.
const ToYUY2Routines* ToYUY2RoutinesFor(tovix::SimdPath path) {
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
    default:
      return &kReference;
  }
}

void ConvertToYUY2(SendFormat format, const SourcePlanes& src, uint8_t* dst, int width, int height) {
  // Chosen on the first call and kept for the life of the process; initialization of a local
  // static is thread-safe.
  static const ToYUY2Routines* const best = ToYUY2RoutinesFor(tovix::BestSimdPath());
  const int index = static_cast<int>(format);
  // Bad arguments return silently with dst untouched. The index is checked before it reaches the
  // table, and an odd width is refused because two pixels share each U and V.
  if (index < 0 || index >= kSendFormatCount || dst == nullptr || width <= 0 || (width & 1) || height <= 0) return;
  best->frame[index](src, dst, width, height);
}

}  // namespace kb::convert
